// How ql502ctl lets the core choose among several modules as the window chooses: a view of the
// system's HID devices in which each device stays hidden until it is offered, and a device let
// go is hidden for good. Offered one at a time, the modules meet the controller and the core one
// by one, and the core takes the one offered as the window takes the first one that answers;
// letting it go is, to the controller, its removal.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hid/hid.h"

namespace ctl {

class Candidates : public hid::DeviceSystem {
 public:
  explicit Candidates(hid::DeviceSystem& system) : system_(system) {}

  // The offered devices of the system that are not let go, in the system's order.
  std::vector<hid::DeviceInfo> List() override;
  std::unique_ptr<hid::Connection> Open(const hid::DeviceInfo& device) override;
  // The system's notices, handed on with the changes of the devices the core may see (offered
  // and not let go); after the core has seen them, OnChange.
  // Not watching, it opens no watch on the system at all.
  std::unique_ptr<loop::Watch> WatchChanges(loop::EventLoop& loop,
                                            hid::ChangesHandler changed) override;

  // Lists the system once (throws when that fails); until Thaw, the core's listings are of
  // that listing, so offering one device after another costs no listing each.
  std::vector<hid::DeviceInfo> Freeze();
  void Thaw() { frozen_.reset(); }
  // Whether the core's watch is a watch of the system's notices: true unless told otherwise.
  void Watching(bool watching) { watching_ = watching; }
  // Makes a device visible to the core's next listing; false when it was offered before.
  bool Offer(const std::string& identity) { return offered_.insert(identity).second; }
  // Hides a device for good: to the core it has gone.
  void LetGo(const std::string& identity) { gone_.insert(identity); }

  std::function<void()> OnChange;

 private:
  hid::DeviceSystem& system_;
  std::optional<std::vector<hid::DeviceInfo>> frozen_;
  bool watching_ = true;
  std::set<std::string> offered_, gone_;
};

}  // namespace ctl
