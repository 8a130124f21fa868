#include <gtest/gtest.h>

#include "device/device.h"
#include "forms/headless/headless.h"
#include "hid/win32/win32_system.h"
#include "tmain_access.h"

namespace {

// Wine lists HID devices of its own; none is a module, and their feature calls fail.
TEST(Win32Hid, ListsTheSystemsDevicesAndSurvivesTheirTransfers) {
  hid::Win32System system;
  std::vector<hid::DeviceInfo> devices = system.List();
  std::printf("%zu HID devices listed\n", devices.size());
  for (const hid::DeviceInfo& d : devices) {
    EXPECT_FALSE(d.path.empty());
    EXPECT_NE(d.identity, "");
    std::unique_ptr<hid::Connection> c = system.Open(d);
    if (!c) continue;
    device::TReport report{};
    bool got = c->GetFeature(report);
    bool sent = c->SetFeature(report);
    std::printf("%s: feature get %d, set %d\n", d.path.c_str(), got, sent);
    if (d.path.find("vid_845e") != std::string::npos) {  // Wine's own: no feature reports
      EXPECT_FALSE(got);
      EXPECT_FALSE(sent);
    }
  }
}

TEST(Win32Hid, TheWindowIgnoresTheSystemsOwnDevices) {
  forms::headless::HeadlessToolkit toolkit;
  hid::Win32System system;
  forms::TApplication app(toolkit);
  TMain* form = nullptr;
  app.CreateForm(form, system);
  toolkit.ProcessMessages();
  EXPECT_EQ(form->StatusBar->SimpleText(), "Программа запущена");
  EXPECT_EQ(TMainAccess::DEV(*form), nullptr);
  EXPECT_FALSE(TMainAccess::READY(*form));
  EXPECT_TRUE(toolkit.Errors().empty());
}

// A notice names the interface path; the change it makes is what a listing would show.
TEST(Win32Hid, ANoticeIsTheChangeThatAListingWouldShow) {
  hid::Win32System system;
  std::vector<hid::DeviceInfo> listed = system.List();
  if (listed.empty()) GTEST_SKIP() << "the system lists no HID device";
  for (const hid::DeviceInfo& before : listed) {
    std::wstring path(before.path.begin(), before.path.end());
    hid::Change arrival = system.Arrived(path);
    EXPECT_EQ(arrival.kind, hid::Change::Kind::Arrival);
    EXPECT_EQ(arrival.device.identity, before.identity);
    EXPECT_EQ(arrival.device.manufacturer, before.manufacturer);

    hid::Change removal = system.Removed(path);
    EXPECT_EQ(removal.kind, hid::Change::Kind::Removal);
    EXPECT_EQ(removal.device.identity, before.identity);
    for (const hid::DeviceInfo& after : system.List()) {
      if (after.path == before.path) {
        EXPECT_NE(after.identity, before.identity);
      }
    }
    EXPECT_NE(system.Arrived(path).device.identity, before.identity);  // a new plug-in
  }
}

}  // namespace
