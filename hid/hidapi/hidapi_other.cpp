// Systems without device-change notices of their own: hidapi's enumeration, listed again every
// second. The path names the plug-in: nothing else tells two of them apart here.
#include <hidapi.h>

#include <stdexcept>

#include "hid/hidapi/hidapi_system.h"
#include "os/owned.h"

namespace hid {

std::vector<DeviceInfo> HidapiSystem::List() {
  if (!initialised_) throw std::runtime_error("hidapi could not be initialised");
  std::vector<DeviceInfo> devices;
  // Null also when there is no HID device at all.
  os::Owned<hid_device_info*, hid_free_enumeration> all(hid_enumerate(0, 0));
  for (hid_device_info* d = all.get(); d; d = d->next)
    if (d->path) devices.push_back({d->path, d->path, WideToUtf16(d->manufacturer_string)});
  return devices;
}

std::unique_ptr<loop::Watch> HidapiSystem::WatchChanges(loop::EventLoop& loop,
                                                        ChangesHandler changed) {
  return PollForChanges(loop, std::move(changed));
}

}  // namespace hid
