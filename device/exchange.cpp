// TMain's feature-report exchange: one report to the module, one back.
#include "Unit.h"

void TMain::USB_CLEAR() {
  USB_IN.fill(0);
  USB_OUT.fill(0);
}

bool TMain::USB_WRITE() {
  bool sent = false;
  if (USB_DEV) {
    try {
      sent = USB_DEV->SetFeature(USB_OUT);
    } catch (...) {
      sent = false;  // a fault of the HID layer is a failed transfer
    }
  }
  if (!sent) StatusBar->SetSimpleText(status::WRITE_FAILED);
  return sent;
}

bool TMain::USB_READ() {
  for (int attempt = 0; attempt < 3 && USB_DEV; ++attempt) {
    try {
      if (USB_DEV->GetFeature(USB_IN)) return true;
    } catch (...) {
      // counted as a failed try
    }
  }
  StatusBar->SetSimpleText(status::READ_FAILED);
  return false;
}
