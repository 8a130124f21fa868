#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

#ifdef __linux__
// A node's description from a sysfs tree as the kernel lays it out: the USB device's string
// where the node is on one, none for the root hub's above a device that has none of its own nor
// for a uhid device, and the node alone as the identity where nothing is above it.
TEST(HidapiSysfs, ANodeIsDescribedByTheDevicesAboveIt) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/ql502-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  auto device = [&](const fs::path& dir, const char* subsystem, const char* uevent) {
    fs::create_directories(root / dir);
    fs::create_directories(root / "bus" / subsystem);
    fs::create_directory_symlink(root / "bus" / subsystem, root / dir / "subsystem");
    std::ofstream(root / dir / "uevent") << uevent;
  };
  auto attribute = [&](const fs::path& dir, const char* name, const char* value) {
    std::ofstream(root / dir / name) << value;
  };
  const fs::path hub = "devices/usb1", module = hub / "1-1", bare = hub / "1-2";
  device(hub, "usb", "MAJOR=189\nDEVTYPE=usb_device\n");
  attribute(hub, "manufacturer", "Linux vhci_hcd\n");
  device(module, "usb", "DEVTYPE=usb_device\nDRIVER=usb\n");
  attribute(module, "manufacturer", "usb-switch.example.com\n");
  device(module / "1-1:1.0", "usb", "DEVTYPE=usb_interface\n");
  device(module / "1-1:1.0/0003:1209:0001.000A", "hid", "HID_ID=0003:00001209:00000001\n");
  device(module / "1-1:1.0/0003:1209:0001.000A/hidraw/hidraw0", "hidraw", "DEVNAME=hidraw0\n");
  device(bare, "usb", "DEVTYPE=usb_device\n");
  device(bare / "1-2:1.0", "usb", "DEVTYPE=usb_interface\n");
  device(bare / "1-2:1.0/0003:1234:0002.000B/hidraw/hidraw1", "hidraw", "DEVNAME=hidraw1\n");
  device("devices/virtual/misc/uhid", "misc", "");
  device("devices/virtual/misc/uhid/0003:1234:0003.000C/hidraw/hidraw2", "hidraw", "");

  struct Row {
    const char* node;
    fs::path syspath;
    std::string identity;
    std::u16string manufacturer;
  } rows[] = {
      {"/dev/hidraw0", root / module / "1-1:1.0/0003:1209:0001.000A/hidraw/hidraw0",
       "/dev/hidraw0|0003:1209:0001.000A", u"usb-switch.example.com"},
      {"/dev/hidraw1", root / bare / "1-2:1.0/0003:1234:0002.000B/hidraw/hidraw1",
       "/dev/hidraw1|0003:1234:0002.000B", u""},
      {"/dev/hidraw2", root / "devices/virtual/misc/uhid/0003:1234:0003.000C/hidraw/hidraw2",
       "/dev/hidraw2|0003:1234:0003.000C", u""},
      {"/dev/hidraw-none", "/", "/dev/hidraw-none", u""},
  };
  for (const Row& row : rows) {
    hid::DeviceInfo info = hid::DescribeNode(row.node, row.syspath);
    EXPECT_EQ(info.path, row.node);
    EXPECT_EQ(info.identity, row.identity) << row.node;
    EXPECT_TRUE(info.manufacturer == row.manufacturer) << row.node;
  }
  fs::remove_all(root);
}
#endif

}  // namespace
