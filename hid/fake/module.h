// The module as the tests and the virtual module play it: a request in, an answer out, the port
// value kept, and the ways a module can misbehave as options. The fake (fake.h) answers
// transfers with it, the virtual module (tools/virtual_module) answers the kernel's USB requests
// with it. Standard C++ over device/device.h only. Never linked into a shipped executable.
#pragma once

#include <cstdint>

#include "device/device.h"

namespace hid::fake {

using device::TReport;

struct ModuleModel {
  std::uint8_t family = device::FAMILY_CODE;
  std::uint32_t id = 1234;
  std::uint8_t port = device::PORT_OFF;  // the port value kept

  bool wrong_echo = false;  // answers carry another command code
  bool unequal = false;     // the two copies of the port value differ
  int stall_first = 0;      // the first N report requests are refused

  TReport request{};         // the last request taken
  int feature_requests = 0;  // requests and answers asked for, stalled ones included

  // A request in, report ID in byte 0. False when the module refuses it.
  bool Take(const TReport& report);
  // The answer to the last request taken, or false when the module refuses to give one.
  bool Answer(TReport& answer);

 private:
  bool Stalls() { return ++feature_requests <= stall_first; }
};

}  // namespace hid::fake
