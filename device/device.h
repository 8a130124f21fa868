// The module's side of the utility: the 9-byte feature-report frame, the command codes and what
// identifies a module. The shared exchange (exchange.h) is built on these.
// Standard C++ only; the exchange itself works through hid/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace device {

inline constexpr std::size_t REPORT_SIZE = 9;  // report ID 0x00 and 8 data bytes

// One feature report as it crosses every layer: request, answer, the fake's and the virtual
// module's frames alike.
using TReport = std::array<std::uint8_t, REPORT_SIZE>;

inline constexpr std::uint8_t CMD_FAMILY_ID = 0x1D;
inline constexpr std::uint8_t CMD_GET_PORT = 0x7E;
inline constexpr std::uint8_t CMD_SET_PORT = 0xE7;

inline constexpr std::uint8_t FAMILY_CODE = 0x2C;

// The manufacturer strings of the accepted makers, first and second. The build generates the
// udev rule from these two lines, so keep each on one line in this form.
inline constexpr char VENDOR_NAME_1[] = "usb-switch.example.com";
inline constexpr char VENDOR_NAME_2[] = "hid-relay.example.org";

inline constexpr std::uint8_t PORT_ON = 0x00;
inline constexpr std::uint8_t PORT_OFF = 0x19;

// An accepted name as the HID layer gives names: UTF-16, one code unit per ASCII character.
inline std::u16string Widen(const char* ascii) {
  std::u16string wide;
  for (; *ascii; ++ascii) wide += static_cast<char16_t>(static_cast<unsigned char>(*ascii));
  return wide;
}

inline constexpr char PRODUCT_URL[] = "https://shop.example.com/search/?search=QL502";

}  // namespace device
