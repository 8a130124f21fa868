// core/: what every program shares over a module: the taking of a device as a module (its maker,
// opening it, its family, its ID) and the command set with its attempts and answer checks over
// the report exchange, each returning what came of it as a value of the one vocabulary
// (device/status.h), and the one module a program holds as the window holds it. The window (app/),
// ql502ctl (ctl/) and the bridge (mqtt/) run it; none of it words an outcome. Depends on device/
// and hid/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "device/device.h"
#include "device/status.h"
#include "hid/hid.h"

namespace core {

// Told of each transfer that failed while a command is under way, as it happens (the window shows
// it at once): WriteFailed or ReadFailed; and of a removed module that could not be closed.
using Progress = std::function<void(status::Step)>;

// Whether an answer in `in` answers the request in `out` (device/device.h's checks).
using Accept = bool (*)(const device::TReport& in, const device::TReport& out);

// What came of offering a device to be taken as a module.
struct Taking {
  status::Result result;  // Done, Connected with the ID; or why not, or why it has no ID
  bool held = false;      // open and of the family: taken, with its ID or without
};

// A view of one module's exchange state, owned by the caller: the device (may be null), the last
// request and answer, where failed transfers are told, how long a command waits for the
// module's exchange lock while another program exchanges with it.
struct Exchange {
  hid::TJvHidDevice* device;
  device::TReport& in;
  device::TReport& out;
  const Progress& failed;
  std::chrono::milliseconds lock_wait;

  void Clear();
  bool Write();
  bool Read();
  // Clear, fill, up to 3 attempts of write, read, accept, each under the module's exchange lock:
  // Done; or NotConfirmed with `failure` as the step that failed, Busy where another program kept
  // the lock for all of lock_wait (nothing was sent).
  status::Result Command(std::uint8_t code, std::uint8_t value, Accept accept,
                         status::Step failure);
  status::Result GetFamily(std::uint8_t& family);
  status::Result GetId();  // with the ID
  // Done with LoadOn or LoadOff, as the port reads.
  status::Result GetPort(std::uint8_t& port);
  // Done with LoadOn or LoadOff, as the port now holds.
  status::Result SetPort(std::uint8_t port);

  // Takes the device as every program takes a module: opens it, asks its family, then its ID; a
  // device that does not answer as one of the family is closed again (NotConfirmed or Busy with
  // FamilyFailed; NotIdentified for another family, with nothing to show). None for a device of
  // another maker, which is left alone.
  std::optional<Taking> Take();
  // Lets a removed module go: closed, Removed (a failure to close it told as RemovalFailed).
  status::Result LetGo();
};

// The one module a program drives, held as the window holds it: the first device offered that is
// taken is held until its removal, and while one is held no other device is offered. Each call
// takes the exchange over the device it is about, with this module's reports.
struct Module {
  hid::TJvHidDevice* device = nullptr;  // the one held, or the one offered last
  bool ready = false;                   // held: open and of the family
  device::TReport in{}, out{};

  // A device that arrived; none where it was not offered (one is held) or was left alone.
  std::optional<Taking> Arrive(Exchange arrived);
  // A device that was removed: the module held let go; none for any other device.
  std::optional<status::Result> Remove(Exchange removed);
};

}  // namespace core
