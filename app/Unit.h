// app/: the window. TMain, the utility's one window: its components, its event handlers and the
// state of the module it drives, with its device members; its form description (Unit.dfm) and
// the executable's main.cpp. Standard C++ over the class-library layer (forms/), the HID layer
// (hid/), the core (core/) and the vocabulary (device/); nothing here is platform-specific.
//
// The one path every event takes, on the one GUI thread, one event at a time:
//
//   notice       the system's device-change notice (udev monitor, WM_DEVICECHANGE, the fake's
//                pipe) or a button click, delivered by the loop (loop/, a toolkit of forms/)
//     -> controller   the HID controller (hid/hid.cpp; TJvHidDeviceController, controller.h, as
//                     the form description makes it) applies the arrival or removal the notice
//                     names (or, where a notice cannot tell, lists the devices: removals first,
//                     then arrivals) and raises OnArrival / OnRemoval per device
//     -> handler      USB_CONNECT / USB_DISCONNECT, or STATE__ON / STATE__OFF / STATE__READ
//                     (Unit.cpp)
//     -> core         the module held, its taking, the command set's attempts and answer checks
//                     over the report exchange (core/exchange.h, what every program shares),
//                     reached through USB_MODULE and the device members (SET_PORT, ...)
//     -> HID backend  TJvHidDevice's connection: hidapi/ (hidraw), win32/ (hid.dll), fake/
//   and back: each step returns what came of it as a value (status::Result), and SHOW turns it
//   into StatusBar's SimpleText, the one place any outcome is worded and shown
#pragma once

#include <chrono>
#include <cstdint>

#include "app/controller.h"
#include "core/exchange.h"
#include "device/device.h"
#include "device/status.h"
#include "forms/forms.h"
#include "hid/hid.h"

class TMain : public forms::TForm {
 public:
  // Published: the form description creates and binds these by name.
  TJvHidDeviceController* HidDeviceController = nullptr;
  forms::TStatusBar* StatusBar = nullptr;
  forms::TButton* STATE_ON = nullptr;
  forms::TButton* STATE_OFF = nullptr;
  forms::TButton* STATE_READ = nullptr;
  forms::TButton* WWW = nullptr;

  // How long a command waits for the module's exchange lock while another program exchanges
  // with the module. The window waits out the longest exchange a module that stopped answering
  // can hold it for (a write and three reads of the kernel's 5 s each); ql502ctl waits less.
  std::chrono::milliseconds LOCK_WAIT = std::chrono::seconds(30);
  // Whether the last command gave up because the lock stayed taken for all of LOCK_WAIT.
  bool LOCK_REFUSED() const { return USB_BUSY; }

  void FormCreate(forms::TObject* Sender);
  void USB_CONNECT(hid::TJvHidDevice* HidDev);
  void USB_DISCONNECT(hid::TJvHidDevice* HidDev);
  void STATE__ON(forms::TObject* Sender);
  void STATE__OFF(forms::TObject* Sender);
  void STATE__READ(forms::TObject* Sender);
  void WWWClick(forms::TObject* Sender);

  // The HID devices are the window's seam: the application passes the system's, a test its
  // fake. Addresses are opened through the class-library layer, which a test replaces as a whole.
  TMain(forms::TComponent* Owner, hid::DeviceSystem& Devices) : TForm(Owner), DEVICES(Devices) {}

  static forms::Published Publish(TMain& Form);

 private:
  friend struct TMainAccess;  // tests reach the device members through it

  core::Module USB_MODULE;  // the module held, its reports
  bool USB_BUSY = false;

  hid::DeviceSystem& DEVICES;
  // The transfers that fail are shown as they fail.
  core::Progress USB_FAILED = [this](status::Step Step) {
    SHOW({status::Outcome::Done, Step, {}});
  };

  // Shows what came of a step: its text on the status line (none for nothing to show).
  void SHOW(const status::Result& Result);
  // Shows a command's failure, not its success (the handler shows that), and hands it on.
  status::Result FAILURE(const status::Result& Result);

  // The shared exchange over a device, with this window's reports.
  core::Exchange USB(hid::TJvHidDevice* Device) {
    return {Device, USB_MODULE.in, USB_MODULE.out, USB_FAILED, LOCK_WAIT};
  }
  core::Exchange USB() { return USB(USB_MODULE.device); }

  // The device members: the window's one module through the shared exchange.
  void USB_CLEAR() { USB().Clear(); }
  bool USB_WRITE() { return USB().Write(); }
  bool USB_READ() { return USB().Read(); }
  // The commands, each with what came of it, its failure shown once it has come back.
  status::Result GET_FAMILY(std::uint8_t& Family) { return FAILURE(USB().GetFamily(Family)); }
  status::Result GET_ID(std::uint32_t& Id);
  status::Result GET_PORT(std::uint8_t& Port) {
    status::Result Result = USB().GetPort(Port);
    return FAILURE(Result);
  }
  status::Result SET_PORT(std::uint8_t Port) {
    status::Result Result = USB().SetPort(Port);
    return FAILURE(Result);
  }
};

extern TMain* Main;
