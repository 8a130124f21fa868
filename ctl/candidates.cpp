#include "ctl/candidates.h"

namespace ctl {

std::vector<hid::DeviceInfo> Candidates::List() {
  // Works on a copy, so filtering never shrinks the frozen listing and a later Offer can still
  // reveal a device from it. With A and B offered and A let go, a listing of A, B, C yields B.
  std::vector<hid::DeviceInfo> devices = frozen_ ? *frozen_ : system_.List();
  std::erase_if(devices, [this](const hid::DeviceInfo& d) {
    return !offered_.contains(d.identity) || gone_.contains(d.identity);
  });
  return devices;
}

std::unique_ptr<hid::Connection> Candidates::Open(const hid::DeviceInfo& device) {
  return system_.Open(device);
}

std::unique_ptr<loop::Watch> Candidates::WatchChanges(loop::EventLoop& loop,
                                                      hid::ChangesHandler changed) {
  if (!watching_) return nullptr;
  return system_.WatchChanges(
      loop, [this, changed = std::move(changed)](const std::vector<hid::Change>& changes) {
        // The core applies what it may see as the window applies it, and its reconciliation
        // lists this view; what is new to the core comes by Offer.
        std::vector<hid::Change> seen;
        for (const hid::Change& c : changes)
          if (c.kind == hid::Change::Kind::Unknown ||
              (offered_.contains(c.device.identity) && !gone_.contains(c.device.identity)))
            seen.push_back(c);
        changed(seen);
        if (OnChange) OnChange();
      });
}

std::vector<hid::DeviceInfo> Candidates::Freeze() {
  // Dropped first so that a listing that throws leaves no stale one behind. The result is
  // unfiltered, unlike List.
  frozen_.reset();
  frozen_ = system_.List();
  return *frozen_;
}

}  // namespace ctl
