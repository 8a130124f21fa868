// arrival-floor: the kernel's own share of an arrival and a removal, for the guest benchmark.
// It waits for the next hidraw add event, opens the node the event names and makes the two
// identification exchanges the utility makes (command 0x1D for the family, then again for the
// ID), with nothing of the utility's layers in between; then it waits for the node's remove
// event. Prints "ready" once it listens, "done NS" with the CLOCK_MONOTONIC time at which the
// second answer came (or "failed"), and "removed NS" when the remove event came.
#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace {

long long Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Waits up to ten seconds for an event of this action, on this node where one is given.
std::string Await(udev_monitor* monitor, std::string_view action, std::string_view node = {}) {
  for (pollfd p{udev_monitor_get_fd(monitor), POLLIN, 0}; poll(&p, 1, 10000) > 0;) {
    while (udev_device* d = udev_monitor_receive_device(monitor)) {
      const char* a = udev_device_get_action(d);
      const char* n = udev_device_get_devnode(d);
      std::string found = a && n && a == action && (node.empty() || n == node) ? n : "";
      udev_device_unref(d);
      if (!found.empty()) return found;
    }
  }
  return {};
}

}  // namespace

int main() {
  udev* context = udev_new();
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, "kernel");
  udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr);
  udev_monitor_enable_receiving(monitor);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string node = Await(monitor, "add");
  int fd = node.empty() ? -1 : open(node.c_str(), O_RDWR | O_CLOEXEC);
  bool ok = fd >= 0;
  for (int i = 0; ok && i < 2; ++i) {
    unsigned char request[9] = {0, 0x1D}, answer[9] = {0};
    ok = ioctl(fd, HIDIOCSFEATURE(9), request) == 9 && ioctl(fd, HIDIOCGFEATURE(9), answer) == 9 &&
         answer[1] == 0x1D;
  }
  if (ok)
    std::printf("done %lld\n", Now());
  else
    std::printf("failed\n");
  std::fflush(stdout);
  if (fd >= 0) close(fd);
  if (ok && !Await(monitor, "remove", node).empty()) std::printf("removed %lld\n", Now());
  udev_monitor_unref(monitor);
  udev_unref(context);
  return ok ? 0 : 1;
}
