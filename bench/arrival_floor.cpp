// arrival-floor: the kernel's own share of an arrival, for the guest benchmark. It waits for
// the next hidraw add event, opens the node the event names and makes the two identification
// exchanges the utility makes (command 0x1D for the family, then again for the ID), with
// nothing of the utility's layers in between. Prints "ready" once it listens, then "done NS"
// with the CLOCK_MONOTONIC time at which the second answer came, or "failed".
#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string_view>

int main() {
  udev* context = udev_new();
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, "kernel");
  udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr);
  udev_monitor_enable_receiving(monitor);
  std::printf("ready\n");
  std::fflush(stdout);
  int fd = -1;
  for (pollfd p{udev_monitor_get_fd(monitor), POLLIN, 0}; fd < 0 && poll(&p, 1, 10000) > 0;) {
    while (udev_device* d = udev_monitor_receive_device(monitor)) {
      const char* action = udev_device_get_action(d);
      const char* node = udev_device_get_devnode(d);
      if (fd < 0 && action && node && std::string_view(action) == "add")
        fd = open(node, O_RDWR | O_CLOEXEC);
      udev_device_unref(d);
    }
  }
  bool ok = fd >= 0;
  for (int i = 0; ok && i < 2; ++i) {
    unsigned char request[9] = {0, 0x1D}, answer[9] = {0};
    ok = ioctl(fd, HIDIOCSFEATURE(9), request) == 9 && ioctl(fd, HIDIOCGFEATURE(9), answer) == 9 &&
         answer[1] == 0x1D;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (ok)
    std::printf("done %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  else
    std::printf("failed\n");
  std::fflush(stdout);
  if (fd >= 0) close(fd);
  udev_monitor_unref(monitor);
  udev_unref(context);
  return ok ? 0 : 1;
}
