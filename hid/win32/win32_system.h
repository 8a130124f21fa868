// The HID devices of Windows through the system's own functions: SetupAPI lists the HID
// interface class, hid.dll reads the manufacturer string and carries the feature reports, and
// RegisterDeviceNotification on a hidden window brings the device-change notices, each naming
// the interface that arrived or went.
// Depends on hid/ and the Windows API.
#pragma once

#include <map>
#include <string>

#include "hid/hid.h"

namespace hid {

// The name of a module's exchange lock, a named mutex: one per module across sessions, from the
// interface path in lower case (the system spells one path in either case) with its
// backslashes replaced, since a backslash after the namespace prefix names no object. A name
// too long for the system becomes a hash of the path.
std::wstring ExchangeLockName(const std::wstring& path);

class Win32System : public DeviceSystem {
 public:
  std::vector<DeviceInfo> List() override;
  std::unique_ptr<Connection> Open(const DeviceInfo& device) override;
  std::unique_ptr<forms::Watch> WatchChanges(forms::EventLoop& loop,
                                             ChangesHandler changed) override;

  // What a notice for an interface path says. An arrival comes with the device's name, as the
  // listing gives it; after a removal the path's next plug-in has a new identity, so a device
  // that has gone and come back between two listings is still a removal and an arrival.
  Change Arrived(const std::wstring& path);
  Change Removed(const std::wstring& path);

 private:
  std::string Identity(const std::wstring& path);
  std::map<std::wstring, int> generation_;  // by lower-case path
};

}  // namespace hid
