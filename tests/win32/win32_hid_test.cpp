#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "forms/headless/headless.h"
#include "hid/win32/win32_system.h"
#include "tmain_access.h"

// windows.h last, and what includes it: it defines IN and OUT, which tmain_access.h uses as names.
#include <windows.h>
// this one includes windows.h
#include "hid/win32/system_text.h"
// dbt.h needs windows.h first.
#include <dbt.h>

namespace {

// The exchange lock's name: one per module whatever case the path is spelled in, no backslash
// after the namespace, and a hash where the path would make too long a name.
TEST(Win32Hid, TheExchangeLockIsNamedByThePath) {
  const std::wstring prefix = L"Global\\QL502-exchange-";
  const std::wstring path =
      L"\\\\?\\HID#VID_1209&PID_0001#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  std::wstring lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return towlower(c); });
  EXPECT_EQ(
      hid::ExchangeLockName(path),
      prefix + L"##?#hid#vid_1209&pid_0001#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  EXPECT_EQ(hid::ExchangeLockName(lower), hid::ExchangeLockName(path));
  std::wstring hashed = hid::ExchangeLockName(path + std::wstring(300, L'x'));
  EXPECT_EQ(hashed.size(), prefix.size() + 16);
  EXPECT_EQ(hashed.substr(0, prefix.size()), prefix);
  EXPECT_EQ(hashed.find_first_not_of(L"0123456789abcdef", prefix.size()), std::wstring::npos);
  EXPECT_NE(hashed, hid::ExchangeLockName(path + std::wstring(300, L'y')));
}

// Exclusive between holders of their own handles (as between programs), free again once
// released, and taken over when its holder ends without releasing it.
TEST(Win32Hid, TheExchangeMutexIsExclusiveAndOutlivesAHolderThatEnded) {
  using L = hid::Connection::Lock;
  const std::wstring path =
      L"\\\\?\\hid#vid_1209&pid_0001#test" + std::to_wstring(GetCurrentProcessId());
  std::wstring upper = path;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return towupper(c); });
  // Another holder on a thread of its own: the mutex belongs to the thread that takes it.
  auto other = [&upper](bool release) {
    L result = L::Failed;
    std::thread([&] {
      hid::ExchangeMutex lock(upper);
      result = lock.TryLock();
      if (result == L::Held && release) lock.Unlock();
    }).join();
    return result;
  };
  hid::ExchangeMutex mine(path);
  ASSERT_EQ(mine.TryLock(), L::Held);
  EXPECT_EQ(other(true), L::Busy);
  mine.Unlock();
  EXPECT_EQ(other(true), L::Held);
  EXPECT_EQ(other(false), L::Held);    // its thread ends holding it
  EXPECT_EQ(mine.TryLock(), L::Held);  // abandoned: ours now
  EXPECT_EQ(other(true), L::Busy);
  mine.Unlock();
  EXPECT_EQ(other(true), L::Held);
}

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

// A device that cannot be opened (here: gone between the listing and the open) is named on
// standard error by the program that runs, with the system's reason in words and its number.
TEST(Win32Hid, AnOpenFailureNamesTheProgramAndTheSystemsReason) {
  hid::Win32System system;
  const std::string path =
      R"(\\?\hid#vid_0000&pid_0000#0&0&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030})";
  testing::internal::CaptureStderr();
  std::unique_ptr<hid::Connection> connection = system.Open({path, path + "#0", u""});
  const std::string line = testing::internal::GetCapturedStderr();
  std::printf("%s", line.c_str());
  EXPECT_EQ(connection, nullptr);
  const std::string start = "ql502_tests: cannot open " + path + ": ";
  ASSERT_EQ(line.substr(0, start.size()), start) << line;
  ASSERT_GT(line.size(), start.size());
  ASSERT_EQ(line.back(), '\n') << line;
  const std::string reason = line.substr(start.size(), line.size() - start.size() - 1);
  const std::size_t number = reason.rfind(" (error ");
  ASSERT_NE(number, std::string::npos) << reason;
  const std::string words = reason.substr(0, number);
  ASSERT_FALSE(words.empty()) << reason;
  // Letters in any language (UTF-8 beyond ASCII counts), and not the bare number again.
  auto letter = [](unsigned char c) { return std::isalpha(c) || c >= 0x80; };
  EXPECT_TRUE(std::any_of(words.begin(), words.end(), letter) && words.rfind("error ", 0) != 0)
      << "no words: " << reason;
  EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << reason;
  EXPECT_NE(words.back(), '.') << reason;
  EXPECT_EQ(reason.back(), ')') << reason;

  // A code the system has no words for keeps its number.
  EXPECT_EQ(hid::SystemMessage(0x2000BEEF), "error 536919791");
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

// The interface path names no plug-in; the notices and listings tell them apart.
TEST(Win32Hid, NoticesAndListingsTellThePlugInsOfOnePathApart) {
  hid::Win32System system;
  // Nothing lives at this path: a listing never shows it.
  const std::wstring path =
      LR"(\\?\HID#VID_1209&PID_0001#7&1&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030})";
  hid::Change first = system.Arrived(path);
  hid::Change again = system.Arrived(path);  // no removal between: the removal was lost
  EXPECT_NE(again.device.identity, first.device.identity);
  EXPECT_EQ(again.device.path, first.device.path);

  system.List();  // no longer listed: the plug-in has ended
  hid::Change late = system.Removed(path);
  EXPECT_EQ(late.device.identity, again.device.identity);  // names the plug-in that ended
  hid::Change next = system.Arrived(path);
  EXPECT_NE(next.device.identity, again.device.identity);
  EXPECT_NE(next.device.identity, first.device.identity);
  EXPECT_EQ(system.Removed(path).device.identity, next.device.identity);  // a removal again
  EXPECT_NE(system.Arrived(path).device.identity, next.device.identity);
}

// A device a listing found before its arrival notice came: the notice is late, the plug-in the
// same, also where a connection of ours to it is open and answers.
TEST(Win32Hid, ALateArrivalNoticeOfAListedDeviceIsTheSamePlugIn) {
  hid::Win32System system;
  std::vector<hid::DeviceInfo> listed = system.List();
  if (listed.empty()) GTEST_SKIP() << "the system lists no HID device";
  int opened = 0;
  for (const hid::DeviceInfo& d : listed) {
    std::unique_ptr<hid::Connection> connection = system.Open(d);
    opened += connection != nullptr;
    std::wstring path(d.path.begin(), d.path.end());
    EXPECT_EQ(system.Arrived(path).device.identity, d.identity) << d.path;
    EXPECT_NE(system.Arrived(path).device.identity, d.identity) << d.path;  // a second one
  }
  std::printf("%d of %zu listed devices opened\n", opened, listed.size());
}

// The notices the system sends the controller's hidden window, each applied as it comes.
TEST(Win32Hid, TheControllerAppliesEachDeviceChangeNotice) {
  forms::headless::HeadlessToolkit loop;
  hid::Win32System system;
  hid::DeviceController controller(loop, system);
  std::vector<std::string> events;
  controller.OnArrival = [&](hid::TJvHidDevice* d) { events.push_back("+" + d->Info().path); };
  controller.OnRemoval = [&](hid::TJvHidDevice* d) { events.push_back("-" + d->Info().path); };
  loop.ProcessMessages();
  if (controller.Devices().empty()) GTEST_SKIP() << "the system lists no HID device";
  hid::TJvHidDevice* held = controller.Devices().front();
  const std::string path = held->Info().path;
  events.clear();

  HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"QL502_TJvHidDeviceController", nullptr);
  ASSERT_NE(window, nullptr);
  auto notice = [&](WPARAM what) {
    std::vector<unsigned char> buffer(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) +
                                      (path.size() + 1) * sizeof(wchar_t));
    auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buffer.data());
    b->dbcc_size = static_cast<DWORD>(buffer.size());
    b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::copy(path.begin(), path.end(), b->dbcc_name);
    SendMessageW(window, WM_DEVICECHANGE, what, reinterpret_cast<LPARAM>(b));
  };
  notice(DBT_DEVICEREMOVECOMPLETE);
  notice(DBT_DEVICEREMOVECOMPLETE);  // of a device no longer held
  EXPECT_FALSE(held->Plugged());
  notice(DBT_DEVICEARRIVAL);
  EXPECT_EQ(events, (std::vector<std::string>{"-" + path, "+" + path}));
  ASSERT_FALSE(controller.Devices().empty());
  hid::TJvHidDevice* back = controller.Devices().back();
  EXPECT_NE(back, held);  // plugged in again: a new object
  EXPECT_EQ(back->GetVendorName(), held->Info().manufacturer);

  // A second arrival with no removal between: a replug whose removal was lost.
  notice(DBT_DEVICEARRIVAL);
  EXPECT_EQ(events, (std::vector<std::string>{"-" + path, "+" + path, "-" + path, "+" + path}));
  EXPECT_FALSE(back->Plugged());
  // The listing that follows finds what the notices said.
  const std::size_t held_before = controller.Devices().size();
  loop.ProcessMessages();
  EXPECT_EQ(events.size(), 4u);
  EXPECT_EQ(controller.Devices().size(), held_before);
}

}  // namespace
