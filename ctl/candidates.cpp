#include "ctl/candidates.h"

#include <algorithm>

namespace ctl {

// The core's connection to a device, passed through; its end is the core closing the device.
class Candidates::Tracked : public hid::Connection {
 public:
  Tracked(std::unique_ptr<hid::Connection> connection, Seen& seen)
      : connection_(std::move(connection)), seen_(seen) {
    seen_ = Seen::Open;
  }
  ~Tracked() override { seen_ = Seen::Closed; }
  bool SetFeature(std::span<const std::uint8_t> report) override {
    return connection_->SetFeature(report);
  }
  bool GetFeature(std::span<std::uint8_t> report) override {
    return connection_->GetFeature(report);
  }
  Lock TryLock() override { return connection_->TryLock(); }
  void Unlock() override { connection_->Unlock(); }

 private:
  std::unique_ptr<hid::Connection> connection_;
  Seen& seen_;
};

std::vector<hid::DeviceInfo> Candidates::List() {
  std::vector<hid::DeviceInfo> devices = frozen_ ? *frozen_ : system_.List();
  std::erase_if(devices, [this](const hid::DeviceInfo& d) {
    return !offered_.contains(d.identity) || gone_.contains(d.identity);
  });
  return devices;
}

std::unique_ptr<hid::Connection> Candidates::Open(const hid::DeviceInfo& device) {
  std::unique_ptr<hid::Connection> connection = system_.Open(device);
  Seen& seen = seen_[device.identity];
  if (!connection) {
    seen = Seen::OpenFailed;
    return nullptr;
  }
  return std::make_unique<Tracked>(std::move(connection), seen);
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
  frozen_.reset();
  frozen_ = system_.List();
  return *frozen_;
}

Candidates::Seen Candidates::What(const std::string& identity) const {
  auto it = seen_.find(identity);
  return it == seen_.end() ? Seen::NotOpened : it->second;
}

bool Candidates::Holding() const {
  return std::any_of(seen_.begin(), seen_.end(),
                     [](const auto& entry) { return entry.second == Seen::Open; });
}

}  // namespace ctl
