// device/: the protocol. Here the module's side of the utility: the 9-byte feature-report frame,
// the command codes, the checks of an answer and what identifies a module (its names come from
// the build: device/names.h); the vocabulary of outcomes (status.h) and the numbers every program
// reads (numbers.h). The exchange over a connection (core/) is built on these. Standard C++ only;
// depends on nothing of ours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/names.h"

namespace device {

inline constexpr std::size_t REPORT_SIZE = 9;  // report ID 0x00 and 8 data bytes

// One feature report as it crosses every layer: request, answer, the fake's and the virtual
// module's frames alike.
using TReport = std::array<std::uint8_t, REPORT_SIZE>;

inline constexpr std::uint8_t CMD_FAMILY_ID = 0x1D;
inline constexpr std::uint8_t CMD_GET_PORT = 0x7E;
inline constexpr std::uint8_t CMD_SET_PORT = 0xE7;

inline constexpr std::uint8_t PORT_ON = 0x00;
inline constexpr std::uint8_t PORT_OFF = 0x19;

// An accepted name as the HID layer gives names: UTF-16, one code unit per ASCII character.
inline std::u16string Widen(const char* ascii) {
  std::u16string wide;
  for (; *ascii; ++ascii) wide += static_cast<char16_t>(static_cast<unsigned char>(*ascii));
  return wide;
}

// Whether an answer `in` answers the request `out`: it echoes the command (the family and ID);
// it reports a state it holds (the port read); it holds the state asked for (the port written).
inline bool ECHOED(const TReport& in, const TReport& out) {
  return in[1] == out[1];
}
inline bool PORT_READ(const TReport& in, const TReport& out) {
  return in[1] == out[1] && in[3] == in[2];
}
inline bool PORT_WRITTEN(const TReport& in, const TReport& out) {
  return in[1] == out[1] && in[2] == out[2] && in[3] == out[2];
}

// Whether a manufacturer string is one of the accepted makers': whole string against whole
// string, code unit by code unit; an empty name matches nothing.
inline bool AcceptedMaker(const std::u16string& name) {
  return !name.empty() && (name == Widen(VENDOR_NAME_1) || name == Widen(VENDOR_NAME_2));
}

}  // namespace device
