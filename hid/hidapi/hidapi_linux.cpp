// Linux: the listing from sysfs, and device-change events from a libudev monitor on the hidraw
// subsystem, read from the event loop. Where udevd runs, its own events are used (they come
// after its rules have set the node's rights); without udevd, the kernel's events. Each event
// is the change itself: its action, its node, the HID device above the node, and the
// manufacturer string of its USB parent, read as the listing reads it. A system without either
// source is polled.
#include <errno.h>
#include <libudev.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "forms/owned.h"
#include "hid/hidapi/hidapi_system.h"

namespace hid {

namespace {

using Udev = forms::Owned<udev*, udev_unref>;
using Monitor = forms::Owned<udev_monitor*, udev_monitor_unref>;
using UdevDevice = forms::Owned<udev_device*, udev_device_unref>;

// The node /dev/hidrawN is reused; the HID device above it is named with a sequence number
// that the kernel never reuses while it runs (0003:1209:0001.000A).
std::string Identity(const std::string& node, const std::filesystem::path& syspath) {
  std::string hid_device = syspath.parent_path().parent_path().filename();
  return hid_device.empty() ? node : node + "|" + hid_device;
}

// A sysfs attribute without its trailing newline; empty where it cannot be read.
std::string Attribute(const std::filesystem::path& dir, const char* name) {
  std::ifstream in(dir / name);
  std::string value{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

// The manufacturer string of the first device up whose subsystem is usb and whose type is
// usb_device, as libudev's parent lookup finds it; empty where there is none (a uhid device)
// or it has no such string. A few reads a level: libudev's lookup opens every directory of
// every path it makes, some hundred system calls a device.
std::string UsbManufacturer(const std::filesystem::path& syspath) {
  for (std::filesystem::path dir = syspath; dir.has_relative_path(); dir = dir.parent_path()) {
    char target[PATH_MAX];
    ssize_t n = readlink((dir / "subsystem").c_str(), target, sizeof target - 1);
    if (n <= 0 ||
        std::filesystem::path(std::string(target, static_cast<std::size_t>(n))).filename() != "usb")
      continue;
    std::istringstream uevent(Attribute(dir, "uevent"));
    for (std::string line; std::getline(uevent, line);)
      if (line == "DEVTYPE=usb_device") return Attribute(dir, "manufacturer");
  }
  return {};
}

bool UdevdRunning() {
  return access("/run/udev/control", F_OK) == 0;
}

// Whether udevd has announced the node to programs yet. A node is in sysfs as soon as the
// kernel makes it, before udevd has run its rules (which may give the user its rights); the
// listing leaves it out until then, so that it never opens a node too early. udevd's record of
// a node (/run/udev/data/cMAJOR:MINOR, what libudev's is_initialized reads) is made when it has
// run the rules for it, just before it reports the node. Without udevd the kernel's own events
// are used: nothing to wait for.
bool Announced(const std::string& node) {
  if (!UdevdRunning()) return true;
  struct stat status;
  if (stat(node.c_str(), &status) != 0) return false;  // gone already: not listed
  return access(("/run/udev/data/c" + std::to_string(major(status.st_rdev)) + ":" +
                 std::to_string(minor(status.st_rdev)))
                    .c_str(),
                F_OK) == 0;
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
  // A device that has gone already has no parent left to read: a removal needs no name.
  if (change.kind == Change::Kind::Arrival) {
    change.device = DescribeNode(node, syspath);
  } else {
    change.device.path = node;
    change.device.identity = Identity(node, syspath);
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

DeviceInfo DescribeNode(const std::string& node, const std::string& syspath) {
  return {node, Identity(node, syspath), Utf8ToUtf16(UsbManufacturer(syspath))};
}

// Each node's link in the class directory names its device; that link, and for a device not
// listed before a few files above it, are the whole listing. hidapi's enumeration, through
// libudev, costs some 290 system calls a device, and the listing holds the loop: with 20 other
// HID devices, a removal just after an arrival waited 46 to 91 ms in the guest for it.
std::vector<DeviceInfo> HidapiSystem::List() {
  const std::filesystem::path hidraw = "/sys/class/hidraw";
  std::error_code error;
  std::filesystem::directory_iterator entries(hidraw, error);
  if (error == std::errc::no_such_file_or_directory) return {};  // no hidraw driver: no device
  if (error) throw std::system_error(error, "cannot list " + hidraw.string());
  std::map<std::filesystem::path, DeviceInfo> listed;  // udev's order: by the devices' paths
  for (const std::filesystem::directory_entry& entry : entries) {
    char target[PATH_MAX];
    ssize_t n = readlink(entry.path().c_str(), target, sizeof target - 1);
    std::string node = "/dev/" + entry.path().filename().string();
    if (n <= 0 || !Announced(node)) continue;  // gone meanwhile, or not announced yet
    std::filesystem::path syspath =
        (hidraw / std::string(target, static_cast<std::size_t>(n))).lexically_normal();
    auto before = listed_.find(syspath);
    listed.emplace(syspath, before != listed_.end() ? before->second : DescribeNode(node, syspath));
  }
  std::vector<DeviceInfo> devices;
  for (const auto& [syspath, info] : listed) devices.push_back(info);
  listed_ = std::move(listed);
  return devices;
}

}  // namespace hid
