// virtual-module: a QL502-family module on the real USB stack, for a Linux machine without one.
// It attaches itself to the kernel's USB/IP virtual host controller (vhci-hcd) through a socket
// pair and serves the USB requests that come over it (usbip_device.h): the kernel then sees a
// full-speed USB HID device, with a manufacturer string, a vendor-defined 8-byte feature report
// and no report IDs, and hidraw, hidapi and the utility use it like the real thing. The module
// model (hid/fake/module.h) answers its feature reports, as it answers the tests' fake ones.
//
//   sudo modprobe vhci-hcd && sudo virtual-module [options]
//
// Needs root (writing the vhci attach file). Detaches on SIGINT/SIGTERM; SIGUSR1 unplugs and
// plugs it in again. --log FILE writes what reached the wire, for tests in another process.
// --hang-after N plays a module whose firmware hangs after N answers (requests are still taken,
// no report is given), --delay MS a slow one.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "device/device.h"
#include "hid/fake/module.h"
#include "usbip_device.h"

namespace {

// One line per event, stamped with the wall clock in microseconds (comparable across the
// processes of one machine): "plugged in", "unplugging", "unplugged", and each report request
// with its 8 data bytes ("set" as sent, "get" as answered; "refused" where it stalled).
FILE* wire_log = nullptr;

void Log(const char* what, std::span<const std::uint8_t> data = {}) {
  if (!wire_log) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::fprintf(
      wire_log, "%lld %s",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
      what);
  for (std::uint8_t b : data) std::fprintf(wire_log, " %02x", b);
  std::fprintf(wire_log, "\n");
  std::fflush(wire_log);
}

volatile sig_atomic_t stop_requested = 0, replug_requested = 0;

void OnStop(int) {
  stop_requested = 1;
}
void OnReplug(int) {
  replug_requested = 1;
}

std::uint32_t Number(const char* text) {
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
}

void Usage() {
  std::fprintf(stderr,
               "usage: virtual-module [--manufacturer NAME] [--family N] [--id N] [--port N]\n"
               "                      [--wrong-echo] [--unequal] [--stall-first N]\n"
               "                      [--hang-after N] [--delay MS]\n"
               "                      [--unplug-after MS] [--replug-after MS] [--log FILE]\n");
}

bool PlugIn(usbip::VirtualDevice& device) {
  int port = device.Attach();
  if (port < 0) return false;
  std::printf("virtual-module: plugged in on port %d\n", port);
  std::fflush(stdout);
  Log("plugged in");
  return true;
}

void Unplug(usbip::VirtualDevice& device) {
  Log("unplugging");  // the kernel removes the device within the detach
  device.Detach();
  std::printf("virtual-module: unplugged\n");
  std::fflush(stdout);
  Log("unplugged");
}

}  // namespace

int main(int argc, char** argv) {
  hid::fake::ModuleModel model;
  model.id = 0x12345678;
  usbip::Strings strings{device::VENDOR_NAME_1, "QL502 virtual module", "VM0001"};
  int unplug_after_ms = -1, replug_after_ms = -1, hang_after = -1, delay_ms = 0;
  const char* log = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--manufacturer" && has_value)
      strings.manufacturer = argv[++i];
    else if (a == "--family" && has_value)
      model.family = static_cast<std::uint8_t>(Number(argv[++i]));
    else if (a == "--id" && has_value)
      model.id = Number(argv[++i]);
    else if (a == "--port" && has_value)
      model.port = static_cast<std::uint8_t>(Number(argv[++i]));
    else if (a == "--stall-first" && has_value)
      model.stall_first = static_cast<int>(Number(argv[++i]));
    else if (a == "--hang-after" && has_value)
      hang_after = static_cast<int>(Number(argv[++i]));
    else if (a == "--delay" && has_value)
      delay_ms = static_cast<int>(Number(argv[++i]));
    else if (a == "--unplug-after" && has_value)
      unplug_after_ms = static_cast<int>(Number(argv[++i]));
    else if (a == "--replug-after" && has_value)
      replug_after_ms = static_cast<int>(Number(argv[++i]));
    else if (a == "--log" && has_value)
      log = argv[++i];
    else if (a == "--wrong-echo")
      model.wrong_echo = true;
    else if (a == "--unequal")
      model.unequal = true;
    else {
      Usage();
      return 2;
    }
  }
  if (!usbip::HostControllerPresent()) {
    std::fprintf(stderr, "virtual-module: no %s; load it with: sudo modprobe vhci-hcd\n",
                 usbip::kHostController);
    return 1;
  }
  if (log && !(wire_log = std::fopen(log, "a"))) {
    std::perror(log);
    return 1;
  }
  signal(SIGINT, OnStop);
  signal(SIGTERM, OnStop);
  signal(SIGUSR1, OnReplug);
  signal(SIGPIPE, SIG_IGN);

  usbip::VirtualDevice device(model, strings);
  device.OnReport = Log;
  device.hang_after = hang_after;
  device.delay_ms = delay_ms;
  if (!PlugIn(device)) return 1;
  auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  while (!stop_requested) {
    if (replug_requested || (replug_after_ms >= 0 && elapsed_ms() >= replug_after_ms)) {
      replug_requested = 0;
      replug_after_ms = -1;
      Unplug(device);
      if (!PlugIn(device)) return 1;
    }
    if (unplug_after_ms >= 0 && elapsed_ms() >= unplug_after_ms) break;
    pollfd p{device.RequestFd(), POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    if (!device.Serve()) {
      std::fprintf(stderr, "virtual-module: the connection ended\n");
      return 1;
    }
  }
  Unplug(device);
  std::fprintf(stderr, "virtual-module: %d report requests served\n", model.feature_requests);
  return 0;
}
