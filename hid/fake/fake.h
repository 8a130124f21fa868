// A scripted fake of the HID devices for tests: modules that answer as a real module does unless
// the test scripts the next transfers, call counters, unplugging, and a record of every call that
// the test did not allow. Depends on hid/ and forms/. Never linked into a shipped executable.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "hid/hid.h"

namespace hid::fake {

using device::TReport;

// What one scripted transfer does.
struct Outcome {
  enum class Kind { Real, Fail, Throw, Answer };
  Kind kind = Kind::Real;
  TReport answer{};  // Answer: the report a GetFeature delivers

  static Outcome Real() { return {}; }
  static Outcome Fail() { return {Kind::Fail, {}}; }
  static Outcome Throw() { return {Kind::Throw, {}}; }
  static Outcome Answer(TReport r) { return {Kind::Answer, r}; }
};

struct FakeModule {
  std::string path = "/dev/hidraw0";
  std::u16string manufacturer;

  // How the module answers when nothing is scripted.
  std::uint8_t family = 0x2C;
  std::uint32_t id = 1234;
  std::uint8_t port = 0x19;

  bool plugged = false;               // transfers fail while it is unplugged
  bool openable = true;               // Open gives a connection
  bool may_open = true;               // false: opening it at all is a fault of the code under test
  bool strict = false;                // true: a transfer beyond the script is a fault
  std::deque<Outcome> writes, reads;  // the next transfers, in order; then Real
  std::function<Outcome()> source;    // where set, decides each transfer the script leaves
  std::chrono::nanoseconds cost{0};   // how long each transfer takes, as a real one would

  // What happened to it.
  int opens = 0, writes_made = 0, reads_made = 0;
  int connections = 0;        // open now
  std::vector<TReport> sent;  // every report given to SetFeature
  TReport request{};          // the last request the module took
  TReport answer{};           // the last report GetFeature delivered
};

class FakeSystem : public DeviceSystem {
 public:
  FakeSystem();
  ~FakeSystem() override;
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  // The system's device-change notice: makes the notice descriptor readable, as a real
  // system's socket would be (a headless test then signals it, a Qt test runs the loop).
  // It says only that something changed, as a poll or a report of lost events (ENOBUFS) does,
  // so the controller lists.
  void Notify();
  int NoticeFd() const { return notice_[0]; }
  // Notices that say what changed, as udev events do: the module is plugged in or unplugged
  // and the change reported. What is reported before a wake-up comes in it, in order.
  std::shared_ptr<FakeModule> Arrive(FakeModule module);
  void Leave(const std::shared_ptr<FakeModule>& module);

  // Adds a module to the end of the listing; every plug-in is a new device to the controller.
  std::shared_ptr<FakeModule> Plug(FakeModule module);
  void Plug(const std::shared_ptr<FakeModule>& module);
  void Unplug(const std::shared_ptr<FakeModule>& module);

  std::vector<DeviceInfo> List() override;
  std::unique_ptr<Connection> Open(const DeviceInfo& device) override;
  std::unique_ptr<forms::Watch> WatchChanges(forms::EventLoop& loop,
                                             ChangesHandler changed) override;

  bool fail_listing = false;
  int listings = 0;
  std::vector<std::string> violations;  // calls the test did not allow

 private:
  struct Entry {
    std::shared_ptr<FakeModule> module;
    std::string identity;
  };
  void Report(Change change);  // a notice that carries the change
  std::vector<Entry> plugged_;
  std::vector<Change> reported_;  // since the last wake-up
  int plug_count_ = 0;
  int notice_[2] = {-1, -1};  // a pipe: read end, write end
  int pending_ = 0;           // bytes written to it and not read yet
};

}  // namespace hid::fake
