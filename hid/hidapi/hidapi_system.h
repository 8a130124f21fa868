// The HID devices of a desktop system through hidapi: opening and feature transfers. The listing
// and the device-change notices come from one source file per system (hidapi_linux.cpp on Linux:
// sysfs and libudev; hidapi_other.cpp elsewhere: hidapi's enumeration). Depends on hid/ and
// hidapi.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "hid/hid.h"

namespace hid {

#ifdef __linux__
// The listing's order of device paths: name by name, as std::filesystem::path compares them.
// For paths with single separators that is the bytes' order with '/' first.
struct SysfsPathOrder {
  bool operator()(std::string_view a, std::string_view b) const;
};
#endif

class HidapiSystem : public DeviceSystem {
 public:
  HidapiSystem();
  ~HidapiSystem() override;
  HidapiSystem(const HidapiSystem&) = delete;
  HidapiSystem& operator=(const HidapiSystem&) = delete;
  std::vector<DeviceInfo> List() override;
  std::unique_ptr<Connection> Open(const DeviceInfo& device) override;
  std::unique_ptr<loop::Watch> WatchChanges(loop::EventLoop& loop, ChangesHandler changed) override;

 private:
  bool initialised_;
#ifdef __linux__
  // What the last listing found, by the devices' paths, which name the plug-in (the HID device's
  // sequence number): what sysfs says of one does not change while it is there.
  std::map<std::string, DeviceInfo, SysfsPathOrder> listed_;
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

// The device path a link in a class directory names, DIR/TARGET (TARGET alone where it is
// absolute) with "." and "NAME/.." taken out as std::filesystem's lexically_normal does: the
// listing keys and orders devices by it.
std::string SysfsPath(std::string_view dir, std::string_view target);
#endif

// hidapi gives wide strings and sysfs UTF-8; the window class compares UTF-16. Code points
// that UTF-16 cannot carry and broken UTF-8 sequences become U+FFFD.
std::u16string WideToUtf16(const wchar_t* text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace hid
