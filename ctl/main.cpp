// ql502ctl: the arguments and the system's HID devices, handed to ctl::Run.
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
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    forms::console::ConsoleToolkit console;
    PlatformDevices devices;
    return ctl::Run(args, console, devices);
  } catch (const std::exception& e) {
    forms::console::WriteLine(forms::console::Stream::Error, std::string("ql502ctl: ") + e.what());
    return status::Info(status::Outcome::Internal).exit;
  }
}
