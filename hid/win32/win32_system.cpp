#include "hid/win32/win32_system.h"

#include <windows.h>
// after windows.h
#include <dbt.h>
#include <setupapi.h>
extern "C" {  // mingw's hidsdi.h declares C functions without saying so
#include <hidsdi.h>
}

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <stdexcept>
#include <vector>

#include "win32/unicode.h"

namespace hid {

namespace {

using win32::Utf8;
using win32::Wide;

std::wstring Lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towlower(c); });
  return s;
}

GUID HidClass() {
  GUID guid;
  HidD_GetHidGuid(&guid);
  return guid;
}

HANDLE OpenPath(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// The manufacturer string, read through a query-only handle that is closed at once.
std::u16string Manufacturer(const std::wstring& path) {
  HANDLE h = OpenPath(path, 0);
  if (h == INVALID_HANDLE_VALUE) return {};
  wchar_t buffer[127] = {};  // the longest string a USB string descriptor carries, and its end
  std::u16string name;
  if (HidD_GetManufacturerString(h, buffer, sizeof buffer - sizeof buffer[0]))
    for (const wchar_t* c = buffer; *c; ++c) name += static_cast<char16_t>(*c);
  CloseHandle(h);
  return name;
}

class Win32Connection : public Connection {
 public:
  explicit Win32Connection(HANDLE handle) : handle_(handle) {}
  ~Win32Connection() override { CloseHandle(handle_); }
  // HidD_ calls take the whole report, report ID in byte 0.
  bool SetFeature(std::span<const std::uint8_t> report) override {
    // The call takes a non-const buffer.
    std::vector<std::uint8_t> copy(report.begin(), report.end());
    return HidD_SetFeature(handle_, copy.data(), static_cast<ULONG>(copy.size())) != FALSE;
  }
  bool GetFeature(std::span<std::uint8_t> report) override {
    return HidD_GetFeature(handle_, report.data(), static_cast<ULONG>(report.size())) != FALSE;
  }

 private:
  HANDLE handle_;
};

const wchar_t kNoticeClass[] = L"QL502_TJvHidDeviceController";

class NoticeWindow : public forms::Watch {
 public:
  NoticeWindow(Win32System& system, forms::EventLoop& loop, std::function<void()> changed)
      : system_(system), loop_(loop), changed_(std::move(changed)) {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = Proc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = kNoticeClass;
    RegisterClassExW(&c);
    window_ = CreateWindowExW(0, kNoticeClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              c.hInstance, nullptr);
    if (!window_) throw std::runtime_error("cannot create the device-notice window");
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = HidClass();
    notify_ = RegisterDeviceNotificationW(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  }
  ~NoticeWindow() override {
    if (notify_) UnregisterDeviceNotification(notify_);
    DestroyWindow(window_);
    UnregisterClassW(kNoticeClass, GetModuleHandleW(nullptr));
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<NoticeWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == WM_DEVICECHANGE &&
        (w == DBT_DEVICEARRIVAL || w == DBT_DEVICEREMOVECOMPLETE)) {
      auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(l);
      if (header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        if (w == DBT_DEVICEREMOVECOMPLETE)
          self->system_.Removed(reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(l)->dbcc_name);
        self->loop_.Deliver(self->changed_);
      }
      return TRUE;
    }
    return DefWindowProcW(window, message, w, l);
  }

  Win32System& system_;
  forms::EventLoop& loop_;
  std::function<void()> changed_;
  HWND window_ = nullptr;
  HDEVNOTIFY notify_ = nullptr;
};

}  // namespace

std::vector<DeviceInfo> Win32System::List() {
  GUID guid = HidClass();
  HDEVINFO set =
      SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) throw std::runtime_error("SetupDiGetClassDevs failed");
  std::vector<DeviceInfo> devices;
  SP_DEVICE_INTERFACE_DATA item{};
  item.cbSize = sizeof item;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &item); ++i) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &item, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<unsigned char> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &item, detail, size, nullptr, nullptr)) continue;
    std::wstring path = detail->DevicePath;
    std::string identity = Utf8(Lower(path)) + "#" + std::to_string(generation_[Lower(path)]);
    devices.push_back({Utf8(path), identity, Manufacturer(path)});
  }
  SetupDiDestroyDeviceInfoList(set);
  return devices;
}

std::unique_ptr<Connection> Win32System::Open(const DeviceInfo& device) {
  std::wstring path = Wide(device.path);
  HANDLE h = OpenPath(path, GENERIC_READ | GENERIC_WRITE);
  // Where read-write is refused (a device the system keeps for itself), a query-only
  // connection: the HidD_ calls still go through it where the driver allows them.
  if (h == INVALID_HANDLE_VALUE) h = OpenPath(path, 0);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "QL502_Example: cannot open %s: error %lu\n", device.path.c_str(),
                 GetLastError());
    return nullptr;
  }
  return std::make_unique<Win32Connection>(h);
}

void Win32System::Removed(const std::wstring& path) {
  ++generation_[Lower(path)];
}

std::unique_ptr<forms::Watch> Win32System::WatchChanges(forms::EventLoop& loop,
                                                        std::function<void()> changed) {
  return std::make_unique<NoticeWindow>(*this, loop, std::move(changed));
}

}  // namespace hid
