// The HID devices of Windows through the system's own functions: SetupAPI lists the HID
// interface class, hid.dll reads the manufacturer string and carries the feature reports, and
// RegisterDeviceNotification on a hidden window brings the device-change notices.
// Depends on hid/ and the Windows API.
#pragma once

#include <map>
#include <string>

#include "hid/hid.h"

namespace hid {

class Win32System : public DeviceSystem {
 public:
  std::vector<DeviceInfo> List() override;
  std::unique_ptr<Connection> Open(const DeviceInfo& device) override;
  std::unique_ptr<forms::Watch> WatchChanges(forms::EventLoop& loop,
                                             std::function<void()> changed) override;

  // A removal notice for a path: the next listing gives that path a new identity, so a device
  // that has gone and come back between two listings is still a removal and an arrival.
  void Removed(const std::wstring& path);

 private:
  std::map<std::wstring, int> generation_;  // by lower-case path
};

}  // namespace hid
