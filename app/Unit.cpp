/*
 * Ties the form description's names to TMain's members and turns clicks and device notices into
 * module exchanges whose results end on the status line. Button commands pass through FAILURE,
 * which shows anything but Done, and the click handlers add only the Done text, so a result is
 * shown once. Arrivals and removals bypass FAILURE and show their result directly. USB_MODULE
 * carries the held device and its reports from one event to the next.
 */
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
                                  // Captures Form by reference, so the form must outlive this
                                  // factory.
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
  SHOW({status::Outcome::Done, status::Step::Started, {}});
  USB_MODULE.ready = false;
}

void TMain::SHOW(const status::Result& Result) {
  // A result without a step leaves the current text standing; a missing id is passed as 0.
  if (Result.step) StatusBar->SetSimpleText(status::Text(*Result.step, Result.id.value_or(0)));
}

status::Result TMain::FAILURE(const status::Result& Result) {
  // Assigned on every call, so a Done after a Busy turns LOCK_REFUSED() back to false.
  USB_BUSY = Result.outcome == status::Outcome::Busy;
  if (Result.outcome != status::Outcome::Done) SHOW(Result);
  return Result;
}

status::Result TMain::GET_ID(std::uint32_t& Id) {
  status::Result Result = FAILURE(USB().GetId());
  // Id keeps the caller's value when the result carries none.
  if (Result.id) Id = *Result.id;
  return Result;
}

void TMain::USB_CONNECT(hid::TJvHidDevice* HidDev) {
  std::optional<core::Taking> Taking = USB_MODULE.Arrive(USB(HidDev));
  if (!Taking) return;  // one is held already, or another maker's device
  // Set here because this result does not go through FAILURE, which would leave a Done unshown.
  USB_BUSY = Taking->result.outcome == status::Outcome::Busy;
  SHOW(Taking->result);
}

void TMain::USB_DISCONNECT(hid::TJvHidDevice* HidDev) {
  if (std::optional<status::Result> Gone = USB_MODULE.Remove(USB(HidDev))) SHOW(*Gone);
}

void TMain::STATE__ON(forms::TObject*) {
  status::Result Result = SET_PORT(device::PORT_ON);
  if (Result.outcome == status::Outcome::Done) SHOW(Result);
}

void TMain::STATE__OFF(forms::TObject*) {
  status::Result Result = SET_PORT(device::PORT_OFF);
  if (Result.outcome == status::Outcome::Done) SHOW(Result);
}

void TMain::STATE__READ(forms::TObject*) {
  // Port is not looked at here; the text shown is chosen from Result.step.
  std::uint8_t Port = 0;
  status::Result Result = GET_PORT(Port);
  if (Result.outcome == status::Outcome::Done) SHOW(Result);
}

void TMain::WWWClick(forms::TObject*) {
  Application().Platform().OpenURL(*this, device::PRODUCT_URL);
}
