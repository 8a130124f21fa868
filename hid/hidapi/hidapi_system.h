// The HID devices of a desktop system through hidapi: listing, opening and feature transfers.
// Device-change notices come from one source file per system (hidapi_linux.cpp on Linux,
// hidapi_other.cpp elsewhere). Depends on hid/ and hidapi.
#pragma once

#include <string>

#include "hid/hid.h"

namespace hid {

class HidapiSystem : public DeviceSystem {
 public:
  HidapiSystem();
  ~HidapiSystem() override;
  std::vector<DeviceInfo> List() override;
  std::unique_ptr<Connection> Open(const DeviceInfo& device) override;
  std::unique_ptr<forms::Watch> WatchChanges(forms::EventLoop& loop,
                                             std::function<void()> changed) override;

 private:
  bool initialised_;
};

// What tells two plug-ins of a device apart where the system reuses its path. Per system, like
// the change notices.
std::string DeviceIdentity(const std::string& path);

// hidapi gives wide strings; the window class compares UTF-16. Code points that UTF-16 cannot
// carry become U+FFFD.
std::u16string WideToUtf16(const wchar_t* text);

}  // namespace hid
