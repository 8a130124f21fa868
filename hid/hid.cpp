#include "hid/hid.h"

#include <algorithm>
#include <unordered_set>

namespace hid {

std::unique_ptr<forms::Watch> PollForChanges(forms::EventLoop& loop,
                                             std::function<void()> changed) {
  return loop.Repeat(std::chrono::seconds(1), std::move(changed));
}

std::u16string TJvHidDevice::GetVendorName() const {
  return plugged_ ? info_.manufacturer : std::u16string();
}

bool TJvHidDevice::OpenFile() {
  if (!plugged_) return false;
  if (!connection_) connection_ = system_.Open(info_);
  return connection_ != nullptr;
}

bool TJvHidDevice::SetFeature(std::span<const std::uint8_t> report) {
  return connection_ && connection_->SetFeature(report);
}

bool TJvHidDevice::GetFeature(std::span<std::uint8_t> report) {
  return connection_ && connection_->GetFeature(report);
}

TJvHidDeviceController::TJvHidDeviceController(forms::TComponent* owner, forms::EventLoop& loop,
                                               DeviceSystem& system)
    : TComponent(owner), loop_(loop), system_(system) {
  watch_ = system_.WatchChanges(loop_, [this] { DeviceChange(); });
  loop_.Post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) DeviceChange();
  });
}

TJvHidDeviceController::~TJvHidDeviceController() {
  watch_.reset();
  for (auto& object : objects_) object->CloseFile();  // closes without raising OnRemoval
}

bool TJvHidDeviceController::BindEvent(std::string_view name, const forms::Method& method) {
  TJvHidPlugEvent* event = name == "OnArrival"   ? &OnArrival
                           : name == "OnRemoval" ? &OnRemoval
                                                 : nullptr;
  if (!event) return TComponent::BindEvent(name, method);
  forms::BindHandler(*event, method);
  return true;
}

void TJvHidDeviceController::DeviceChange() {
  std::vector<DeviceInfo> listed;
  try {
    listed = system_.List();
  } catch (...) {
    return;  // nothing is known to have changed
  }
  // Sets of identities keep a listing of many devices linear.
  std::unordered_set<std::string> now, held;
  for (const DeviceInfo& info : listed) now.insert(info.identity);
  for (const TJvHidDevice* d : present_) held.insert(d->Info().identity);
  std::vector<TJvHidDevice*> gone, arrived;
  for (TJvHidDevice* d : present_)
    if (!now.contains(d->Info().identity)) gone.push_back(d);
  for (const DeviceInfo& info : listed) {
    if (!held.insert(info.identity).second) continue;  // held already, or listed twice
    objects_.push_back(std::make_unique<TJvHidDevice>(system_, info));
    arrived.push_back(objects_.back().get());
  }

  // The held set is brought up to date before any handler runs.
  std::erase_if(present_, [&](TJvHidDevice* d) { return !now.contains(d->Info().identity); });
  present_.insert(present_.end(), arrived.begin(), arrived.end());

  for (TJvHidDevice* d : gone) {
    d->Unplug();
    loop_.Deliver([&] { OnRemoval(d); });
  }
  for (TJvHidDevice* d : arrived) loop_.Deliver([&] { OnArrival(d); });
}

}  // namespace hid
