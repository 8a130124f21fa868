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

TEST(HidapiStrings, Utf8ToUtf16) {
  struct Row {
    std::string_view utf8;
    std::u16string utf16;
  };
  for (const Row& row : {
           Row{"", u""},
           Row{"usb-switch.example.com", u"usb-switch.example.com"},
           Row{"Модуль", u"Модуль"},
           Row{"\xF0\x9F\x94\x8C", u"\U0001F50C"},
           Row{"a\x80"
               "b",
               u"a\uFFFDb"},                    // a stray continuation byte
           Row{"a\xD0", u"a\uFFFD"},            // cut short at the end
           Row{"\xD0z", u"\uFFFDz"},            // cut short by a plain character
           Row{"\xC0\xAF", u"\uFFFD"},          // overlong
           Row{"\xED\xA0\x80", u"\uFFFD"},      // a surrogate
           Row{"\xF4\x90\x80\x80", u"\uFFFD"},  // beyond U+10FFFF
           Row{"\xFF", u"\uFFFD"},
           Row{std::string_view("a\0b", 3), std::u16string(u"a\0b", 3)},
       }) {
    EXPECT_EQ(hid::Utf8ToUtf16(row.utf8), row.utf16) << row.utf8;
  }
}

TEST(HidapiIdentity, ANodeThatDoesNotExistIsKnownByItsPath) {
  EXPECT_EQ(hid::DeviceIdentity("/dev/hidraw-none"), "/dev/hidraw-none");
}

}  // namespace
