// Start-up and shutdown of the utility. The command line is ignored; the exit code is always 0.
#include "Unit.h"
#include "forms/qt/qt_toolkit.h"
#include "hid/hidapi/hidapi_system.h"

int main() {
  forms::qt::QtToolkit toolkit;
  hid::HidapiSystem devices;
  forms::TApplication Application(toolkit);
  try {
    Application.Initialize();
    Application.Title = "QL502_Example";
    Application.CreateForm(Main, devices, [&toolkit](forms::TForm& owner, const std::string& url) {
      return toolkit.OpenURL(owner, url);
    });
    Application.Run();
  } catch (...) {
    Application.HandleException();
  }
  return 0;
}
