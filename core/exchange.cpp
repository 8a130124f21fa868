// The feature-report exchange: one report to the module, one back.
#include "core/exchange.h"

namespace device {

void TExchange::Clear() {
  In.fill(0);
  Out.fill(0);
}

bool TExchange::Write() {
  bool sent = false;
  if (Device) {
    try {
      sent = Device->SetFeature(Out);
    } catch (...) {
      sent = false;  // a fault of the HID layer is a failed transfer
    }
  }
  if (!sent) Status(status::WRITE_FAILED);
  return sent;
}

bool TExchange::Read() {
  for (int attempt = 0; attempt < 3 && Device; ++attempt) {
    try {
      if (Device->GetFeature(In)) return true;
    } catch (...) {
      // counted as a failed try
    }
  }
  Status(status::READ_FAILED);
  return false;
}

bool AcceptedMaker(const std::u16string& name) {
  return !name.empty() && (name == Widen(VENDOR_NAME_1) || name == Widen(VENDOR_NAME_2));
}

}  // namespace device
