// A preload library for the Windows end-to-end test only (never shipped, never installed).
// Wine 8.0's udev bus asks a hidraw device's own node for its "manufacturer" attribute, which
// the kernel keeps on the USB device above it, and so names the maker of every hidraw device
// "hidraw". This answers that one lookup from the USB device, as later Wine releases do.
#include <dlfcn.h>
#include <libudev.h>

#include <cstring>

extern "C" const char* udev_device_get_sysattr_value(udev_device* device, const char* name) {
  using Lookup = const char* (*)(udev_device*, const char*);
  static const auto real =
      reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "udev_device_get_sysattr_value"));
  if (device && name && std::strcmp(name, "manufacturer") == 0) {
    const char* subsystem = udev_device_get_subsystem(device);
    if (subsystem && std::strcmp(subsystem, "hidraw") == 0)
      if (udev_device* usb =
              udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device"))
        return real(usb, name);
  }
  return real(device, name);
}
