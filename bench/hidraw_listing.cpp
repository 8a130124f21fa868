// The floor of a one-shot ql502ctl command: a minimal program that lists the hidraw devices with
// libudev, each node with its USB device's manufacturer string (what choosing a module needs),
// and exits. bench/run times it as a whole process against `ql502ctl read`.
#include <libudev.h>

#include <cstdio>

int main() {
  udev* context = udev_new();
  if (!context) return 1;
  udev_enumerate* listing = udev_enumerate_new(context);
  udev_enumerate_add_match_subsystem(listing, "hidraw");
  udev_enumerate_scan_devices(listing);
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(listing)) {
    udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
    if (!device) continue;
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    const char* node = udev_device_get_devnode(device);
    const char* maker = usb ? udev_device_get_sysattr_value(usb, "manufacturer") : nullptr;
    std::printf("%s\t%s\n", node ? node : "", maker ? maker : "");
    udev_device_unref(device);
  }
  udev_enumerate_unref(listing);
  udev_unref(context);
  return 0;
}
