// The HID devices of a desktop system through hidapi: listing, opening and feature transfers.
// Device-change notices come from one source file per system (hidapi_linux.cpp on Linux,
// hidapi_other.cpp elsewhere). Depends on hid/ and hidapi.
#pragma once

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

// What tells two plug-ins of a device apart where the system reuses its path. Per system, like
// the change notices.
std::string DeviceIdentity(const std::string& path);
// Whether the system has announced the device to programs yet. On Linux a node is listed as soon
// as the kernel makes it, before udevd has run its rules (which may give the user its rights)
// and reported it; the listing leaves it out until then, so that it never opens a node too early.
bool Announced(const std::string& path);

// hidapi gives wide strings and sysfs UTF-8; the window class compares UTF-16. Code points
// that UTF-16 cannot carry and broken UTF-8 sequences become U+FFFD.
std::u16string WideToUtf16(const wchar_t* text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace hid
