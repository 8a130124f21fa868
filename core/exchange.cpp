// The feature-report exchange (one report to the module, one back), the command set (each
// command one request and its accepted answer, in up to 3 attempts) and the taking of a module.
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

status::Result Exchange::Command(std::uint8_t code, std::uint8_t value, Accept accept,
                                 Step failure) {
  Clear();
  out[1] = code;
  out[2] = value;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Told to end (the window closed, an interrupt): no more attempts.
    if (device && device->Stopping()) break;
    // Without a connection there is no lock either: the write fails with its own text.
    hid::ExchangeLock lock(device && device->IsOpen() ? device : nullptr, lock_wait);
    if (!lock.Held() && device && device->IsOpen()) {
      // Another program kept the module for all of lock_wait (or the system refused the lock):
      // nothing was sent, and waiting again would only make the command slower.
      bool busy = lock.Result() == hid::Connection::Lock::Busy && !device->Stopping();
      return {busy ? Outcome::Busy : Outcome::NotConfirmed, failure, {}};
    }
    if (Write() && Read() && accept(in, out)) return {};
  }
  return {Outcome::NotConfirmed, failure, {}};
}

status::Result Exchange::GetFamily(std::uint8_t& family) {
  status::Result result = Command(device::CMD_FAMILY_ID, 0, device::ECHOED, Step::FamilyFailed);
  if (result.outcome == Outcome::Done) family = in[2];
  return result;
}

status::Result Exchange::GetId() {
  status::Result result = Command(device::CMD_FAMILY_ID, 0, device::ECHOED, Step::IdFailed);
  if (result.outcome == Outcome::Done)
    result.id = std::uint32_t{in[5]} << 24 | std::uint32_t{in[6]} << 16 |
                std::uint32_t{in[7]} << 8 | std::uint32_t{in[8]};
  return result;
}

status::Result Exchange::GetPort(std::uint8_t& port) {
  status::Result result = Command(device::CMD_GET_PORT, 0, device::PORT_READ, Step::GetPortFailed);
  if (result.outcome != Outcome::Done) return result;
  port = in[2];
  result.step = port == device::PORT_OFF ? Step::LoadOff : Step::LoadOn;
  return result;
}

status::Result Exchange::SetPort(std::uint8_t port) {
  status::Result result =
      Command(device::CMD_SET_PORT, port, device::PORT_WRITTEN, Step::SetPortFailed);
  if (result.outcome == Outcome::Done)
    result.step = port == device::PORT_OFF ? Step::LoadOff : Step::LoadOn;
  return result;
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

std::optional<Taking> Module::Arrive(Exchange arrived) {
  if (ready) return std::nullopt;
  std::optional<Taking> taking = arrived.Take();
  if (!taking) return std::nullopt;
  device = arrived.device;
  ready = taking->held;
  return taking;
}

std::optional<status::Result> Module::Remove(Exchange removed) {
  if (!ready || removed.device != device) return std::nullopt;
  status::Result gone = removed.LetGo();
  ready = false;
  return gone;
}

}  // namespace core
