// Systems without device-change notices of their own: the devices are listed again every second.
#include "hid/hidapi/hidapi_system.h"

namespace hid {

std::unique_ptr<forms::Watch> HidapiSystem::WatchChanges(forms::EventLoop& loop,
                                                         ChangesHandler changed) {
  return PollForChanges(loop, std::move(changed));
}

std::string DeviceIdentity(const std::string& path) {
  return path;
}

bool Announced(const std::string&) {
  return true;
}

}  // namespace hid
