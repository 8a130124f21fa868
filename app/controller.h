// The HID layer's device controller as the window's form description creates it: a component
// of the class-library layer whose OnArrival and OnRemoval the description binds by name.
#pragma once

#include <string_view>
#include <vector>

#include "forms/component.h"
#include "hid/hid.h"

class TJvHidDeviceController : public forms::TComponent, public hid::DeviceController {
 public:
  static constexpr std::string_view kClassName = "TJvHidDeviceController";

  TJvHidDeviceController(forms::TComponent* Owner, loop::EventLoop& Loop,
                         hid::DeviceSystem& Devices)
      : TComponent(Owner), DeviceController(Loop, Devices) {}
  std::string_view ClassName() const override { return kClassName; }
  bool BindEvent(std::string_view Event, const forms::Method& Handler) override;
  std::vector<std::string_view> Required() const override { return {"OnArrival", "OnRemoval"}; }
};
