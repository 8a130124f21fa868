// Start-up and shutdown of the utility. The command line is ignored; the exit code is always 0.
#include "Unit.h"

#ifdef _WIN32
#include "forms/win32/win32_toolkit.h"
#include "hid/win32/win32_system.h"
using PlatformToolkit = forms::win32::Win32Toolkit;
using PlatformDevices = hid::Win32System;
#else
#include "forms/qt/qt_toolkit.h"
#include "hid/hidapi/hidapi_system.h"
using PlatformToolkit = forms::qt::QtToolkit;
using PlatformDevices = hid::HidapiSystem;
#endif

int main() {
  PlatformToolkit toolkit;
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
