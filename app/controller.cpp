/*
 * Maps the two event names to the controller's handler slots and leaves every other name to
 * TComponent, returning its answer.
 */
#include "app/controller.h"

bool TJvHidDeviceController::BindEvent(std::string_view Event, const forms::Method& Handler) {
  hid::PlugHandler* event = Event == "OnArrival"   ? &OnArrival
                            : Event == "OnRemoval" ? &OnRemoval
                                                   : nullptr;
  if (!event) return TComponent::BindEvent(Event, Handler);
  forms::BindHandler(*event, Handler);
  return true;
}
