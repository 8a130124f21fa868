// The tests' way to the window's private device state and members.
#pragma once

#include "app/Unit.h"

// Static forwarders let a test act on a TMain it passes in, with no state kept here. The device
// fields come back as references, so assigning through them changes the window itself, while the
// command wrappers reduce a status::Result to a bool.
struct TMainAccess {
  static bool& READY(TMain& m) { return m.USB_MODULE.ready; }
  static bool LOCK_REFUSED(const TMain& m) { return m.LOCK_REFUSED(); }
  static hid::TJvHidDevice*& DEV(TMain& m) { return m.USB_MODULE.device; }
  static auto& IN(TMain& m) { return m.USB_MODULE.in; }
  static auto& OUT(TMain& m) { return m.USB_MODULE.out; }
  static void CLEAR(TMain& m) { m.USB_CLEAR(); }
  static bool WRITE(TMain& m) { return m.USB_WRITE(); }
  static bool READ(TMain& m) { return m.USB_READ(); }
  // Whether each command was done.
  static bool GET_FAMILY(TMain& m, std::uint8_t& v) { return Done(m.GET_FAMILY(v)); }
  static bool GET_ID(TMain& m, std::uint32_t& v) { return Done(m.GET_ID(v)); }
  static bool GET_PORT(TMain& m, std::uint8_t& v) { return Done(m.GET_PORT(v)); }
  static bool SET_PORT(TMain& m, std::uint8_t v) { return Done(m.SET_PORT(v)); }
  // Busy and NotConfirmed both become false here, so a test that must tell them apart needs the
  // Result's outcome or LOCK_REFUSED.
  static bool Done(const status::Result& r) { return r.outcome == status::Outcome::Done; }
};
