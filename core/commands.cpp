// The command set: each command is one request and its accepted answer, in up to 3 attempts.
#include "core/exchange.h"

namespace core {

using status::Outcome;
using status::Step;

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

}  // namespace core
