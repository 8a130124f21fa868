// ql502ctl: the arguments and the system's HID devices, handed to ctl::Run; then, where a signal
// ended the run, death by that signal, once the module is closed.
#include <exception>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "device/status.h"

#ifdef _WIN32
#include "hid/win32/win32_system.h"
using PlatformDevices = hid::Win32System;
#else
#include "hid/hidapi/hidapi_system.h"
using PlatformDevices = hid::HidapiSystem;
#endif

int main(int argc, char** argv) {
  int code = 0, signal = 0;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    loop::console::ConsoleLoop console;
    {
      PlatformDevices devices;
      code = ctl::Run(args, console, devices);
    }
    signal = console.Interrupted();
  } catch (const std::exception& e) {
    loop::console::WriteLine(loop::console::Stream::Error, std::string("ql502ctl: ") + e.what());
    return status::Info(status::Outcome::Internal).exit;
  }
  // The code names the signal the run ended by (SIGTERM may have come after the SIGHUP it names).
  if (signal && code > 128) loop::console::DieOf(code - 128);
  return code;
}
