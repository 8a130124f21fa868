// Linux: device-change notices from a libudev monitor on the hidraw subsystem, read from the
// event loop. Where udevd runs, its own events are used (they come after its rules have set the
// node's rights); without udevd, the kernel's events. A system without either is polled.
#include <libudev.h>
#include <limits.h>
#include <unistd.h>

#include "hid/hidapi/hidapi_system.h"

namespace hid {

namespace {

class UdevWatch : public forms::Watch {
 public:
  UdevWatch(udev* context, udev_monitor* monitor) : context_(context), monitor_(monitor) {}
  ~UdevWatch() override {
    fd_watch_.reset();
    udev_monitor_unref(monitor_);
    udev_unref(context_);
  }
  void Start(forms::EventLoop& loop, std::function<void()> changed) {
    fd_watch_ =
        loop.WatchReadable(udev_monitor_get_fd(monitor_), [this, changed = std::move(changed)] {
          // One notice however many events are waiting: the
          // listing that follows sees them all.
          while (udev_device* d = udev_monitor_receive_device(monitor_)) udev_device_unref(d);
          changed();
        });
  }

 private:
  udev* context_;
  udev_monitor* monitor_;
  std::unique_ptr<forms::Watch> fd_watch_;
};

}  // namespace

std::unique_ptr<forms::Watch> HidapiSystem::WatchChanges(forms::EventLoop& loop,
                                                         std::function<void()> changed) {
  udev* context = udev_new();
  bool udevd_running = access("/run/udev/control", F_OK) == 0;
  udev_monitor* monitor =
      context ? udev_monitor_new_from_netlink(context, udevd_running ? "udev" : "kernel") : nullptr;
  if (monitor && udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) >= 0 &&
      udev_monitor_enable_receiving(monitor) >= 0) {
    auto watch = std::make_unique<UdevWatch>(context, monitor);
    watch->Start(loop, std::move(changed));
    return watch;
  }
  if (monitor) udev_monitor_unref(monitor);
  if (context) udev_unref(context);
  return PollForChanges(loop, std::move(changed));
}

// The node /dev/hidrawN is reused; the HID device above it is named with a sequence number
// that the kernel never reuses while it runs (0003:1209:0001.000A). Its sysfs link names it.
std::string DeviceIdentity(const std::string& path) {
  std::string node = path.substr(path.find_last_of('/') + 1);
  char target[PATH_MAX];
  ssize_t n =
      readlink(("/sys/class/hidraw/" + node + "/device").c_str(), target, sizeof target - 1);
  if (n <= 0) return path;
  std::string link(target, static_cast<std::size_t>(n));
  return path + "|" + link.substr(link.find_last_of('/') + 1);
}

}  // namespace hid
