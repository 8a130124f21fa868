// core/: what every program shares over a module. The one exchange procedure of every program: the
// report exchange and the command set over one TJvHidDevice, with the answer checks, reporting each
// failure text (device/status.h) to a sink. TMain's device members call it for the window's one
// module; the bridge (mqtt/) calls it for each module it serves. Depends on device/ and hid/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "device/device.h"
#include "device/status.h"
#include "hid/hid.h"

namespace device {

// Where a failure text goes: the window's status line, the bridge's error record.
using TStatusSink = std::function<void(const std::string& text)>;

// Whether an answer in In answers the request in Out.
using TAccept = bool (*)(const TReport& In, const TReport& Out);

// A view of one module's exchange state, owned by the caller: the device (may be null), the
// last request and answer, whether the lock was refused.
struct TExchange {
  hid::TJvHidDevice*& Device;
  TReport& In;
  TReport& Out;
  const TStatusSink& Status;
  // Whether the last command gave up because another program held the module's exchange lock
  // for all of LockWait; each attempt holds the lock around its request and answer.
  bool& Busy;
  std::chrono::milliseconds LockWait;

  void Clear();
  bool Write();
  bool Read();
  // Clear, fill, up to 3 attempts of write, read, accept; the failure text when none is accepted.
  bool Command(std::uint8_t Code, std::uint8_t Value, TAccept Accept, const char* Failure);
  bool GetFamily(std::uint8_t& Family);
  bool GetId(std::uint32_t& Id);
  bool GetPort(std::uint8_t& Port);
  bool SetPort(std::uint8_t Port);
};

// Whether a manufacturer string is one of the accepted makers': whole string against whole
// string, code unit by code unit; an empty name matches nothing.
bool AcceptedMaker(const std::u16string& name);

}  // namespace device
