// Linux: the listing from sysfs, and device-change events from a libudev monitor on the hidraw
// subsystem, read from the event loop. Where udevd runs, its own events are used (they come
// after its rules have set the node's rights); without udevd, the kernel's events. Each event
// is the change itself: its action, its node, the HID device above the node, and the
// manufacturer string of its USB parent, read as the listing reads it. A system without either
// source is polled.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libudev.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "hid/hidapi/hidapi_system.h"
#include "os/owned.h"

namespace hid {

namespace {

using Udev = os::Owned<udev*, udev_unref>;
using Monitor = os::Owned<udev_monitor*, udev_monitor_unref>;
using UdevDevice = os::Owned<udev_device*, udev_device_unref>;

constexpr std::size_t npos = std::string_view::npos;

// std::filesystem's parent_path, filename and operator/ on POSIX paths, on plain strings: that
// header and its streams would bring the runtime's locales into every program that lists.
std::string_view Parent(std::string_view path) {
  std::size_t last = path.find_last_not_of('/');
  if (last == npos) return path;                            // empty, or the root alone
  if (path.back() == '/') return path.substr(0, last + 1);  // "a/b/": its last name is empty
  std::size_t cut = path.find_last_of('/', last);
  if (cut == npos) return {};  // one name alone
  std::size_t end = path.find_last_not_of('/', cut);
  return path.substr(0, end == npos ? 1 : end + 1);
}

std::string_view Filename(std::string_view path) {
  if (path.empty() || path.back() == '/') return {};
  std::size_t cut = path.find_last_of('/');
  return cut == npos ? path : path.substr(cut + 1);
}

std::string Join(std::string_view dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string joined(dir);
  if (!Filename(dir).empty()) joined += '/';
  return joined += name;
}

// The node /dev/hidrawN is reused; the HID device above it is named with a sequence number
// that the kernel never reuses while it runs (0003:1209:0001.000A).
std::string Identity(const std::string& node, std::string_view syspath) {
  std::string_view hid_device = Filename(Parent(Parent(syspath)));
  return hid_device.empty() ? node : node + "|" + std::string(hid_device);
}

// A sysfs attribute without its trailing newline; empty where it cannot be read.
std::string Attribute(std::string_view dir, const char* name) {
  std::string value;
  int fd = open(Join(dir, name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return value;
  char buffer[4096];  // an attribute is at most a page: one read as a rule
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    value.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

bool HasLine(std::string_view text, std::string_view wanted) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    if (text.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

// The manufacturer string of the first device up whose subsystem is usb and whose type is
// usb_device, as libudev's parent lookup finds it; empty where there is none (a uhid device)
// or it has no such string. A few reads a level: libudev's lookup opens every directory of
// every path it makes, some hundred system calls a device.
std::string UsbManufacturer(std::string_view syspath) {
  for (std::string_view dir = syspath; dir.find_first_not_of('/') != npos; dir = Parent(dir)) {
    char target[PATH_MAX];
    ssize_t n = readlink(Join(dir, "subsystem").c_str(), target, sizeof target - 1);
    if (n <= 0 || Filename(std::string_view(target, static_cast<std::size_t>(n))) != "usb")
      continue;
    if (HasLine(Attribute(dir, "uevent"), "DEVTYPE=usb_device"))
      return Attribute(dir, "manufacturer");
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

class UdevWatch : public loop::Watch {
 public:
  UdevWatch(Udev context, Monitor monitor)
      : context_(std::move(context)), monitor_(std::move(monitor)) {}

  void Start(loop::DescriptorWatcher& descriptors, ChangesHandler changed) {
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
  std::unique_ptr<loop::Watch> fd_watch_;  // declared last: ends before the monitor
};

}  // namespace

std::unique_ptr<loop::Watch> HidapiSystem::WatchChanges(loop::EventLoop& loop,
                                                        ChangesHandler changed) {
  // Without descriptors to watch, or without a monitor, listings find what changed.
  loop::DescriptorWatcher* descriptors = loop.Descriptors();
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

std::string SysfsPath(std::string_view dir, std::string_view target) {
  std::string joined = Join(dir, target);
  if (joined.empty()) return joined;
  bool absolute = joined.front() == '/';
  std::vector<std::string_view> names;
  bool slash = false;  // a separator after the last name
  auto dot = [&] { slash = slash || !names.empty(); };
  std::string_view rest = joined;
  for (std::size_t start = rest.find_first_not_of('/'); start != npos;
       start = rest.find_first_not_of('/', start)) {
    std::size_t end = std::min(rest.find('/', start), rest.size());
    std::string_view name = rest.substr(start, end - start);
    start = end;
    if (name == ".") {
      dot();
    } else if (name != "..") {
      names.push_back(name);
      slash = false;
    } else if (names.empty()) {
      if (!absolute) names.push_back(name);  // nothing above the root
    } else if (names.back() != "..") {
      names.pop_back();
      slash = !names.empty();
    } else {
      names.push_back(name);
      slash = false;
    }
  }
  if (joined.back() == '/') dot();
  if (slash && names.back() == "..") slash = false;
  if (!absolute && names.empty()) return ".";
  std::string normal = absolute ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) (normal += i ? "/" : "") += names[i];
  return slash ? normal += '/' : normal;
}

bool SysfsPathOrder::operator()(std::string_view a, std::string_view b) const {
  auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
}

DeviceInfo DescribeNode(const std::string& node, const std::string& syspath) {
  return {node, Identity(node, syspath), Utf8ToUtf16(UsbManufacturer(syspath))};
}

// Each node's link in the class directory names its device; that link, and for a device not
// listed before a few files above it, are the whole listing. hidapi's enumeration, through
// libudev, costs many system calls for each device, and the listing holds the loop: with other
// HID devices present, a removal just after an arrival waited for it (docs/performance.md).
std::vector<DeviceInfo> HidapiSystem::List() {
  const std::string hidraw = "/sys/class/hidraw";
  os::Owned<DIR*, closedir> entries{opendir(hidraw.c_str())};
  if (!entries && errno == ENOENT) return {};  // no hidraw driver: no device
  auto fail = [&] {
    int error = errno;
    throw std::system_error(error, std::generic_category(), "cannot list " + hidraw);
  };
  if (!entries) fail();
  std::map<std::string, DeviceInfo, SysfsPathOrder> listed;  // udev's order: by the devices' paths
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(entries.get());
    if (!entry) {
      if (errno != 0) fail();
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    char target[PATH_MAX];
    ssize_t n = readlink(Join(hidraw, name).c_str(), target, sizeof target - 1);
    std::string node = "/dev/" + name;
    if (n <= 0 || !Announced(node)) continue;  // gone meanwhile, or not announced yet
    std::string syspath = SysfsPath(hidraw, std::string_view(target, static_cast<std::size_t>(n)));
    auto before = listed_.find(syspath);
    listed.emplace(syspath, before != listed_.end() ? before->second : DescribeNode(node, syspath));
  }
  std::vector<DeviceInfo> devices;
  for (const auto& [syspath, info] : listed) devices.push_back(info);
  listed_ = std::move(listed);
  return devices;
}

}  // namespace hid
