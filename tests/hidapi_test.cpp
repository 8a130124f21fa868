#include <gtest/gtest.h>

#include "hid/hidapi/hidapi_system.h"

namespace {

TEST(HidapiStrings, WideToUtf16) {
  struct Row {
    const wchar_t* wide;
    std::u16string utf16;
  };
  const wchar_t astral[] = {0x1F50C, 0};
  const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
  for (const Row& row :
       {Row{nullptr, u""}, Row{L"", u""}, Row{L"usb-switch.example.com", u"usb-switch.example.com"},
        Row{L"Модуль", u"Модуль"}, Row{astral, u"\U0001F50C"}, Row{bad, u"a\uFFFD\uFFFD"}}) {
    EXPECT_EQ(hid::WideToUtf16(row.wide), row.utf16);
  }
}

TEST(HidapiIdentity, ANodeThatDoesNotExistIsKnownByItsPath) {
  EXPECT_EQ(hid::DeviceIdentity("/dev/hidraw-none"), "/dev/hidraw-none");
}

}  // namespace
