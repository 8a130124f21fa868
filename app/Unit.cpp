#include "app/Unit.h"

#include <string>

TMain* Main = nullptr;

// The form description and icon, embedded by the build.
std::span<const unsigned char> EmbeddedResource(std::string_view name);

forms::Published TMain::Publish(TMain& Form) {
  std::span<const unsigned char> dfm = EmbeddedResource("TMAIN");
  return {
      "Main",
      "TMain",
      {reinterpret_cast<const char*>(dfm.data()), dfm.size()},
      {
          forms::PublishedField(Form, "HidDeviceController", &TMain::HidDeviceController,
                                [&Form] {
                                  return std::make_unique<TJvHidDeviceController>(
                                      &Form, Form.Application().Platform(), Form.DEVICES);
                                }),
          forms::PublishedField(Form, "StatusBar", &TMain::StatusBar),
          forms::PublishedField(Form, "STATE_ON", &TMain::STATE_ON),
          forms::PublishedField(Form, "STATE_OFF", &TMain::STATE_OFF),
          forms::PublishedField(Form, "STATE_READ", &TMain::STATE_READ),
          forms::PublishedField(Form, "WWW", &TMain::WWW),
      },
      {
          forms::PublishedMethod(Form, "FormCreate", &TMain::FormCreate),
          forms::PublishedMethod(Form, "USB_CONNECT", &TMain::USB_CONNECT),
          forms::PublishedMethod(Form, "USB_DISCONNECT", &TMain::USB_DISCONNECT),
          forms::PublishedMethod(Form, "STATE__ON", &TMain::STATE__ON),
          forms::PublishedMethod(Form, "STATE__OFF", &TMain::STATE__OFF),
          forms::PublishedMethod(Form, "STATE__READ", &TMain::STATE__READ),
          forms::PublishedMethod(Form, "WWWClick", &TMain::WWWClick),
      },
      EmbeddedResource,
  };
}

void TMain::FormCreate(forms::TObject*) {
  StatusBar->SetSimpleText(status::STARTED);
  USB_READY = false;
}

void TMain::USB_CONNECT(hid::TJvHidDevice* HidDev) {
  if (USB_READY) return;
  if (!device::AcceptedMaker(HidDev->GetVendorName())) return;

  USB_DEV = HidDev;
  if (!USB_DEV->OpenFile()) {
    StatusBar->SetSimpleText(status::OPEN_FAILED);
    USB_READY = false;
    return;
  }
  std::uint8_t family = 0;
  if (GET_FAMILY(family) && family == device::FAMILY_CODE) {
    USB_READY = true;
    std::uint32_t id = 0;
    if (GET_ID(id)) StatusBar->SetSimpleText(status::Connected(id));
    return;
  }
  try {
    USB_DEV->CloseFile();
  } catch (...) {
    // A device being turned away is closed quietly.
  }
}

void TMain::USB_DISCONNECT(hid::TJvHidDevice* HidDev) {
  if (!USB_READY || HidDev != USB_DEV) return;
  try {
    HidDev->CloseFile();
  } catch (...) {
    StatusBar->SetSimpleText(status::REMOVAL_FAILED);
  }
  StatusBar->SetSimpleText(status::REMOVED);
  USB_READY = false;
}

void TMain::STATE__ON(forms::TObject*) {
  if (SET_PORT(device::PORT_ON)) StatusBar->SetSimpleText(status::LOAD_ON);
}

void TMain::STATE__OFF(forms::TObject*) {
  if (SET_PORT(device::PORT_OFF)) StatusBar->SetSimpleText(status::LOAD_OFF);
}

void TMain::STATE__READ(forms::TObject*) {
  std::uint8_t port = 0;
  if (!GET_PORT(port)) return;
  StatusBar->SetSimpleText(port == device::PORT_OFF ? status::LOAD_OFF : status::LOAD_ON);
}

void TMain::WWWClick(forms::TObject*) {
  Application().Platform().OpenURL(*this, device::PRODUCT_URL);
}
