#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "hid/hidapi/hidapi_system.h"

namespace {

#ifdef __linux__
// The exchange lock on a node: exclusive between descriptors of their own (as between programs),
// the same lock as another program's plain flock on the node, free once released or closed.
TEST(HidapiLock, FlockOnTheNodeIsExclusiveAcrossDescriptors) {
  using L = hid::Connection::Lock;
  char path[] = "/tmp/ql502-node-XXXXXX";  // stands in for /dev/hidrawN
  int made = mkstemp(path);
  ASSERT_GE(made, 0);
  close(made);
  {
    hid::NodeLock a(path), b(path);
    ASSERT_EQ(a.TryLock(), L::Held);
    EXPECT_EQ(b.TryLock(), L::Busy);
    a.Unlock();
    EXPECT_EQ(b.TryLock(), L::Held);
    int other = open(path, O_RDONLY);  // another program's own descriptor and flock
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    b.Unlock();
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(a.TryLock(), L::Busy);
    close(other);  // closing releases it
    EXPECT_EQ(a.TryLock(), L::Held);
    {
      hid::NodeLock c(path);
      EXPECT_EQ(c.TryLock(), L::Busy);
    }
  }
  hid::NodeLock after(path);
  EXPECT_EQ(after.TryLock(), L::Held);  // a and b have gone, and their lock with them
  unlink(path);
  hid::NodeLock gone("/tmp/ql502-no-such-node");
  EXPECT_EQ(gone.TryLock(), L::Failed);
}
#endif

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
