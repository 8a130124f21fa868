// The feature-report exchange: one report to the module, one back; and the taking of a module.
#include "core/exchange.h"

namespace core {

using status::Outcome;
using status::Step;

void Exchange::Clear() {
  in.fill(0);
  out.fill(0);
}

bool Exchange::Write() {
  bool sent = false;
  if (device) {
    try {
      sent = device->SetFeature(out);
    } catch (...) {
      sent = false;  // a fault of the HID layer is a failed transfer
    }
  }
  if (!sent) failed(Step::WriteFailed);
  return sent;
}

bool Exchange::Read() {
  for (int attempt = 0; attempt < 3 && device; ++attempt) {
    try {
      if (device->GetFeature(in)) return true;
    } catch (...) {
      // counted as a failed try
    }
  }
  failed(Step::ReadFailed);
  return false;
}

std::optional<Taking> Exchange::Take() {
  if (!device || !device::AcceptedMaker(device->GetVendorName())) return std::nullopt;
  if (!device->OpenFile()) return Taking{{Outcome::CannotOpen, Step::OpenFailed, {}}, false};
  std::uint8_t family = 0;
  status::Result asked = GetFamily(family);
  if (asked.outcome == Outcome::Done && family == device::FAMILY_CODE) {
    status::Result id = GetId();
    if (id.outcome == Outcome::Done) id.step = Step::Connected;
    return Taking{id, true};
  }
  try {
    device->CloseFile();
  } catch (...) {
    // A device being turned away is closed quietly.
  }
  if (asked.outcome == Outcome::Done) asked = {Outcome::NotIdentified, {}, {}};
  return Taking{asked, false};
}

status::Result Exchange::LetGo() {
  try {
    if (device) device->CloseFile();
  } catch (...) {
    failed(Step::RemovalFailed);
  }
  return {Outcome::Done, Step::Removed, {}};
}

}  // namespace core
