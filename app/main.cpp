// Start-up and shutdown of the utility. The command line is ignored; the exit code is 0, except
// where no display can be opened: nothing could show that failure, so it is said on standard error
// and the exit code is 1.
#include "app/Unit.h"

#ifdef _WIN32
#include "forms/win32/win32_toolkit.h"
#include "hid/win32/win32_system.h"
using PlatformToolkit = forms::win32::Win32Toolkit;
using PlatformDevices = hid::Win32System;
#else
#include <cstdio>
#include <cstdlib>

#include "forms/qt/qt_toolkit.h"
#include "hid/hidapi/hidapi_system.h"
using PlatformToolkit = forms::qt::QtToolkit;
using PlatformDevices = hid::HidapiSystem;

[[noreturn]] void NoDisplay() {
  std::fputs(
      "QL502_Example: no display could be opened; start it in a desktop session, or name one in "
      "DISPLAY (X11, e.g. DISPLAY=:0) or WAYLAND_DISPLAY (Wayland, e.g. "
      "WAYLAND_DISPLAY=wayland-0)\n",
      stderr);
  std::_Exit(1);
}
#endif

int main() {
#ifdef _WIN32
  PlatformToolkit toolkit;
#else
  PlatformToolkit toolkit(NoDisplay);
#endif
  PlatformDevices devices;
  forms::TApplication Application(toolkit);
  try {
    Application.Initialize();
    Application.Title = "QL502_Example";
    Application.CreateForm(Main, devices);
    Application.Run();
  } catch (...) {
    Application.HandleException();
  }
  return 0;
}
