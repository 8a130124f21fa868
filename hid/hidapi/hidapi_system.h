// The HID devices of a desktop system through hidapi: opening and feature transfers. The listing
// and the device-change notices come from one source file per system (hidapi_linux.cpp on Linux:
// sysfs and libudev; hidapi_other.cpp elsewhere: hidapi's enumeration). Depends on hid/ and
// hidapi.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "hid/hid.h"

namespace hid {

class HidapiSystem : public DeviceSystem {
 public:
  HidapiSystem();
  ~HidapiSystem() override;
  HidapiSystem(const HidapiSystem&) = delete;
  HidapiSystem& operator=(const HidapiSystem&) = delete;
  std::vector<DeviceInfo> List() override;
  std::unique_ptr<Connection> Open(const DeviceInfo& device) override;
  std::unique_ptr<forms::Watch> WatchChanges(forms::EventLoop& loop,
                                             ChangesHandler changed) override;

 private:
  bool initialised_;
#ifdef __linux__
  // What the last listing found, by the devices' paths, which name the plug-in (the HID device's
  // sequence number): what sysfs says of one does not change while it is there.
  std::map<std::filesystem::path, DeviceInfo> listed_;
#endif
};

// A module's exchange lock: flock(LOCK_EX) on a descriptor of its own on the hidraw node, the
// one inode every program that opens the module shares (docs/locking.md). Released by Unlock
// and, whatever happens, when it is destroyed or the process ends.
class NodeLock {
 public:
  explicit NodeLock(const std::string& path);
  ~NodeLock();
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;
  Connection::Lock TryLock();
  void Unlock();

 private:
  std::string path_;
  int fd_;
  int error_ = 0;
};

#ifdef __linux__
// What a hidraw node's sysfs directory (/sys/devices/.../0003:1209:0001.000A/hidraw/hidraw0)
// says of it: its identity, from the HID device above it (the node alone where there is none),
// and the manufacturer string of the USB device above that. The listing and the change notices
// both describe a device by it.
DeviceInfo DescribeNode(const std::string& node, const std::string& syspath);
#endif

// hidapi gives wide strings and sysfs UTF-8; the window class compares UTF-16. Code points
// that UTF-16 cannot carry and broken UTF-8 sequences become U+FFFD.
std::u16string WideToUtf16(const wchar_t* text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace hid
