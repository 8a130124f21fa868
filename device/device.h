// The module's side of the utility: the 9-byte feature-report frame, the command codes and what
// identifies a module (its names come from the build: device/names.h). The shared exchange
// (exchange.h) is built on these. Standard C++ only; the exchange itself works through hid/.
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

}  // namespace device
