// The module as a full-speed USB HID device on the kernel's USB/IP virtual host controller
// (vhci-hcd): plugging it in and out, its descriptors, and the USB/IP requests the kernel sends
// it, whose feature reports the module model answers. Linux only; depends on the module model
// (hid/fake/module.h) and its descriptor owner. The command line around it is virtual_module.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hid/fake/descriptor.h"
#include "hid/fake/module.h"

namespace usbip {

using hid::fake::Fd;

// Whether vhci-hcd is loaded.
bool HostControllerPresent();
// Where it lives, for messages.
extern const char kHostController[];

struct Strings {
  std::string manufacturer, product, serial;
};

class VirtualDevice {
 public:
  VirtualDevice(hid::fake::ModuleModel& model, Strings strings)
      : model_(model), strings_(std::move(strings)) {}
  ~VirtualDevice() { Detach(); }
  VirtualDevice(const VirtualDevice&) = delete;
  VirtualDevice& operator=(const VirtualDevice&) = delete;

  // Plugs it in on a free port; the port, or -1 with the reason on standard error.
  int Attach();
  // Unplugs it, if it is plugged in.
  void Detach();
  // Readable when the kernel has a request.
  int RequestFd() const { return connection_.get(); }
  // Serves one request from the kernel; false when the connection has ended.
  bool Serve();

  // Told of each feature report as it crosses the wire (its 8 data bytes): "set" as sent, "get"
  // as answered, "set refused" or "get refused" where the module stalled it, "set hung" or "get
  // hung" where it never answers.
  std::function<void(const char* what, std::span<const std::uint8_t> data)> OnReport;

  // A module whose firmware has hung: after this many answers (none: never), it takes requests
  // but answers no request for a report, and the kernel gives each up after its time-out.
  int hang_after = -1;
  // A slow module: each report request is answered this late.
  int delay_ms = 0;

 private:
  int Control(const std::uint8_t* setup, const std::vector<std::uint8_t>& out,
              std::vector<std::uint8_t>& in);
  int SetReport(const std::vector<std::uint8_t>& data);
  int GetReport(std::uint16_t length, std::vector<std::uint8_t>& in);

  hid::fake::ModuleModel& model_;
  Strings strings_;
  Fd connection_;  // our end of the socket pair whose other end the kernel holds
  int port_ = -1;
  int answers_ = 0;                     // requests for a report taken
  std::vector<std::uint32_t> pending_;  // interrupt requests held: the module reports nothing
};

}  // namespace usbip
