// Linux: device-change events from a libudev monitor on the hidraw subsystem, read from the
// event loop. Where udevd runs, its own events are used (they come after its rules have set the
// node's rights); without udevd, the kernel's events. Each event is the change itself: its
// action, its node, the HID device above the node, and the manufacturer string of its USB
// parent, read as the listing reads it. A system without either source is polled.
#include <errno.h>
#include <libudev.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>

#include "forms/owned.h"
#include "hid/hidapi/hidapi_system.h"

namespace hid {

namespace {

using Udev = forms::Owned<udev*, udev_unref>;
using Monitor = forms::Owned<udev_monitor*, udev_monitor_unref>;
using UdevDevice = forms::Owned<udev_device*, udev_device_unref>;

// The node /dev/hidrawN is reused; the HID device above it is named with a sequence number
// that the kernel never reuses while it runs (0003:1209:0001.000A).
std::string Identity(const std::string& node, std::string_view hid_device) {
  return hid_device.empty() ? node : node + "|" + std::string(hid_device);
}

// The last name of a path, and the path above it (empty where it has no '/'). Plain string work:
// std::filesystem would bring the C++ runtime's locales into every start of ql502ctl.
std::string_view LastName(std::string_view path) {
  return path.substr(path.find_last_of('/') + 1);
}
std::string_view Above(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  return slash == path.npos ? std::string_view() : path.substr(0, slash);
}

// What one event says; nothing for actions that do not change the set of devices, an Unknown
// change for an arrival or removal that does not name its node.
std::optional<Change> ChangeOf(udev_device* d) {
  const char* action = udev_device_get_action(d);
  std::string a = action ? action : "";
  if (a != "add" && a != "remove") return std::nullopt;
  const char* node = udev_device_get_devnode(d);
  const char* syspath = udev_device_get_syspath(d);  // .../0003:1209:0001.000A/hidraw/hidraw0
  Change change;
  if (!node || !syspath) return change;
  change.kind = a == "add" ? Change::Kind::Arrival : Change::Kind::Removal;
  change.device.path = node;
  change.device.identity = Identity(node, LastName(Above(Above(syspath))));
  if (change.kind == Change::Kind::Arrival) {
    // A device that has gone already has no parent left to read: it comes with no name.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
    const char* name = usb ? udev_device_get_sysattr_value(usb, "manufacturer") : nullptr;
    change.device.manufacturer = Utf8ToUtf16(name ? name : "");
  }
  return change;
}

class UdevWatch : public forms::Watch {
 public:
  UdevWatch(Udev context, Monitor monitor)
      : context_(std::move(context)), monitor_(std::move(monitor)) {}

  void Start(forms::DescriptorWatcher& descriptors, ChangesHandler changed) {
    fd_watch_ =
        descriptors.WatchReadable(udev_monitor_get_fd(monitor_.get()),
                                  [this, changed = std::move(changed)] { changed(Receive()); });
  }

 private:
  // Every event waiting, in order. Where the socket lost events (ENOBUFS: its buffer ran over)
  // or cannot be read, only a listing can tell what changed.
  std::vector<Change> Receive() {
    std::vector<Change> changes;
    errno = 0;
    while (UdevDevice d{udev_monitor_receive_device(monitor_.get())}) {
      if (std::optional<Change> change = ChangeOf(d.get())) changes.push_back(std::move(*change));
      errno = 0;
    }
    if (errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      changes.push_back(Change{});
    return changes;
  }

  Udev context_;
  Monitor monitor_;
  std::unique_ptr<forms::Watch> fd_watch_;  // declared last: ends before the monitor
};

bool UdevdRunning() {
  return access("/run/udev/control", F_OK) == 0;
}

}  // namespace

std::unique_ptr<forms::Watch> HidapiSystem::WatchChanges(forms::EventLoop& loop,
                                                         ChangesHandler changed) {
  // Without descriptors to watch, or without a monitor, listings find what changed.
  forms::DescriptorWatcher* descriptors = loop.Descriptors();
  if (!descriptors) return PollForChanges(loop, std::move(changed));
  Udev context{udev_new()};
  bool udevd_running = UdevdRunning();
  Monitor monitor{
      context ? udev_monitor_new_from_netlink(context.get(), udevd_running ? "udev" : "kernel")
              : nullptr};
  if (!monitor ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor.get()) < 0)
    return PollForChanges(loop, std::move(changed));
  auto watch = std::make_unique<UdevWatch>(std::move(context), std::move(monitor));
  watch->Start(*descriptors, std::move(changed));
  return watch;
}

// The listing's identity, the same as an event's: the node's sysfs link names the HID device.
std::string DeviceIdentity(const std::string& path) {
  std::string node = path.substr(path.find_last_of('/') + 1);
  char target[PATH_MAX];
  ssize_t n =
      readlink(("/sys/class/hidraw/" + node + "/device").c_str(), target, sizeof target - 1);
  if (n <= 0) return path;
  return Identity(path, LastName(std::string_view(target, static_cast<std::size_t>(n))));
}

// udevd's record of a node (/run/udev/data/cMAJOR:MINOR, what libudev's is_initialized reads)
// is made when it has run the rules for it, just before it reports the node to the programs.
// Without udevd the kernel's own events are used: nothing to wait for.
bool Announced(const std::string& path) {
  if (!UdevdRunning()) return true;
  struct stat node;
  if (stat(path.c_str(), &node) != 0) return false;  // gone already: not listed
  return access(("/run/udev/data/c" + std::to_string(major(node.st_rdev)) + ":" +
                 std::to_string(minor(node.st_rdev)))
                    .c_str(),
                F_OK) == 0;
}

}  // namespace hid
