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
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "ctl/command_line.h"
#include "hid/hidapi/hidapi_system.h"
using PlatformDevices = hid::HidapiSystem;
#endif

#ifdef QL502_BROKER_SIDE
// A run with --broker goes whole to the broker side, found from this program's own place.
void HandOverBrokerRun(char** argv) {
  char self[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string program = length > 0 ? std::string(self, static_cast<std::size_t>(length)) : "";
  std::string side = program.substr(0, program.rfind('/') + 1) + QL502_BROKER_SIDE;
  execv(side.c_str(), argv);
  loop::console::WriteLine(loop::console::Stream::Error, "ql502ctl: --broker: cannot start " +
                                                             side + ": " + std::strerror(errno));
}
#endif

int main(int argc, char** argv) {
  int code = 0, signal = 0;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
#ifdef QL502_BROKER_SIDE
    if (ctl::Parse(args).options.broker) {
      HandOverBrokerRun(argv);
      return status::Info(status::Outcome::Internal).exit;
    }
#endif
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
