#include "hid/win32/win32_system.h"

#include <windows.h>
// after windows.h
#include <dbt.h>
#include <setupapi.h>
extern "C" {  // mingw's hidsdi.h declares C functions without saying so
#include <hidsdi.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "hid/win32/system_text.h"
#include "os/win32/owned.h"
#include "os/win32/unicode.h"

namespace hid {

namespace {

using win32::Utf8;
using win32::Wide;

using win32::Owned;
using File = Owned<HANDLE, CloseHandle>;
using DeviceInfoList = Owned<HDEVINFO, SetupDiDestroyDeviceInfoList>;
using Notification = Owned<HDEVNOTIFY, UnregisterDeviceNotification>;
using Window = win32::OwnedWindow;

// CreateFile and SetupDiGetClassDevs say "none" with INVALID_HANDLE_VALUE, not null.
template <class Handle>
Handle Valid(typename Handle::pointer h) {
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

std::wstring Lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towlower(c); });
  return s;
}

GUID HidClass() {
  GUID guid;
  HidD_GetHidGuid(&guid);
  return guid;
}

File OpenPath(const std::wstring& path, DWORD access) {
  return Valid<File>(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
}

// The manufacturer string, read through a query-only handle that is closed at once; nothing where
// the device cannot be opened even for queries (not ready yet, or gone already).
std::optional<std::u16string> Manufacturer(const std::wstring& path) {
  File h = OpenPath(path, 0);
  if (!h) return std::nullopt;
  wchar_t buffer[127] = {};  // the longest string a USB string descriptor carries, and its end
  std::u16string name;
  if (HidD_GetManufacturerString(h.get(), buffer, sizeof buffer - sizeof buffer[0]))
    for (const wchar_t* c = buffer; *c; ++c) name += static_cast<char16_t>(*c);
  return name;
}

}  // namespace

std::wstring ExchangeLockName(const std::wstring& path) {
  std::wstring key = Lower(path);
  std::replace(key.begin(), key.end(), L'\\', L'#');
  const std::wstring prefix = L"Global\\QL502-exchange-";
  if (prefix.size() + key.size() < MAX_PATH) return prefix + key;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (wchar_t c : key) hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return prefix + hex;
}

// A service's mutex may refuse to be made again by a user, who may still open it.
ExchangeMutex::ExchangeMutex(const std::wstring& path)
    : name_(ExchangeLockName(path)), mutex_(CreateMutexW(nullptr, FALSE, name_.c_str())) {
  if (!mutex_ && GetLastError() == ERROR_ACCESS_DENIED)
    mutex_ = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name_.c_str());
  if (!mutex_) error_ = GetLastError();
}

ExchangeMutex::~ExchangeMutex() {
  if (mutex_) CloseHandle(mutex_);
}

Connection::Lock ExchangeMutex::TryLock() {
  if (mutex_) {
    DWORD waited = WaitForSingleObject(mutex_, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return Connection::Lock::Held;
    if (waited == WAIT_TIMEOUT) return Connection::Lock::Busy;
    error_ = GetLastError();
  }
  std::fprintf(stderr, "%s: cannot lock %s: %s\n", ProgramName().c_str(), Utf8(name_).c_str(),
               SystemMessage(error_).c_str());
  return Connection::Lock::Failed;
}

void ExchangeMutex::Unlock() {
  if (mutex_) ReleaseMutex(mutex_);
}

namespace {

// Its handle is registered while it is open, so that an arrival notice can ask whether it
// still works.
using OpenHandles = std::multimap<std::wstring, void*>;

class Win32Connection : public Connection {
 public:
  Win32Connection(File handle, const std::wstring& path, OpenHandles& open)
      : handle_(std::move(handle)),
        lock_(path),
        open_(open),
        entry_(open_.emplace(Lower(path), handle_.get())) {}
  ~Win32Connection() override { open_.erase(entry_); }
  Win32Connection(const Win32Connection&) = delete;
  Win32Connection& operator=(const Win32Connection&) = delete;
  // HidD_ calls take the whole report, report ID in byte 0.
  bool SetFeature(std::span<const std::uint8_t> report) override {
    // The call takes a non-const buffer.
    std::vector<std::uint8_t> copy(report.begin(), report.end());
    return HidD_SetFeature(handle_.get(), copy.data(), static_cast<ULONG>(copy.size())) != FALSE;
  }
  bool GetFeature(std::span<std::uint8_t> report) override {
    return HidD_GetFeature(handle_.get(), report.data(), static_cast<ULONG>(report.size())) !=
           FALSE;
  }
  // The mutex belongs to the thread that takes it: Unlock comes from the same thread.
  Lock TryLock() override { return lock_.TryLock(); }
  void Unlock() override { lock_.Unlock(); }

 private:
  File handle_;
  ExchangeMutex lock_;
  OpenHandles& open_;
  OpenHandles::iterator entry_;
};

const wchar_t kNoticeClass[] = L"QL502_TJvHidDeviceController";

// A hidden message-only window that takes the device-change notices of the HID interface
// class. Each arrival or removal notice names the interface path: it is handed on as the
// change itself.
class NoticeWindow : public loop::Watch {
 public:
  NoticeWindow(Win32System& system, loop::EventLoop& loop, ChangesHandler changed)
      : system_(system), loop_(loop), changed_(std::move(changed)) {
    static const ATOM registered = [] {  // once for the process; the system drops it at exit
      WNDCLASSEXW c{};
      c.cbSize = sizeof c;
      c.lpfnWndProc = Proc;
      c.hInstance = GetModuleHandleW(nullptr);
      c.lpszClassName = kNoticeClass;
      return RegisterClassExW(&c);
    }();
    (void)registered;
    window_.reset(CreateWindowExW(0, kNoticeClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr));
    if (!window_) throw std::runtime_error("cannot create the device-notice window");
    SetWindowLongPtrW(window_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = HidClass();
    notify_.reset(RegisterDeviceNotificationW(window_.get(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE));
  }
  NoticeWindow(const NoticeWindow&) = delete;  // the window holds its address
  NoticeWindow& operator=(const NoticeWindow&) = delete;

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<NoticeWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == WM_DEVICECHANGE &&
        (w == DBT_DEVICEARRIVAL || w == DBT_DEVICEREMOVECOMPLETE)) {
      auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(l);
      if (header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        std::wstring path = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(l)->dbcc_name;
        // By value: during an exchange the notice is held and runs after this call has returned.
        self->loop_.Deliver([self, path, arrival = w == DBT_DEVICEARRIVAL] {
          self->changed_({arrival ? self->system_.Arrived(path) : self->system_.Removed(path)});
        });
      }
      return TRUE;
    }
    return DefWindowProcW(window, message, w, l);
  }

  Win32System& system_;
  loop::EventLoop& loop_;
  ChangesHandler changed_;
  Window window_;
  Notification notify_;  // declared last: unregistered before the window goes
};

}  // namespace

std::vector<DeviceInfo> Win32System::List() {
  GUID guid = HidClass();
  DeviceInfoList list = Valid<DeviceInfoList>(
      SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (!list) throw std::runtime_error("SetupDiGetClassDevs failed");
  HDEVINFO set = list.get();
  std::vector<DeviceInfo> devices;
  SP_DEVICE_INTERFACE_DATA item{};
  item.cbSize = sizeof item;
  std::set<std::wstring> listed;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &item); ++i) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &item, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<unsigned char> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &item, detail, size, nullptr, nullptr)) continue;
    std::wstring path = detail->DevicePath;
    // A device that cannot be opened even for queries is not listed yet: a system may list it
    // before it can be opened, and its name is only read then. A later listing takes it.
    std::optional<std::u16string> name = Manufacturer(path);
    if (!name) continue;
    std::wstring key = Lower(path);
    places_[key].present = true;
    listed.insert(key);
    devices.push_back({Utf8(path), Identity(key), std::move(*name)});
  }
  for (auto& [key, place] : places_) {
    if (!place.present || listed.contains(key)) continue;
    place = {place.plug_ins + 1, false, false, true};
  }
  return devices;
}

std::unique_ptr<Connection> Win32System::Open(const DeviceInfo& device) {
  std::wstring path = Wide(device.path);
  File h = OpenPath(path, GENERIC_READ | GENERIC_WRITE);
  // Where read-write is refused (a device the system keeps for itself), a query-only
  // connection: the HidD_ calls still go through it where the driver allows them.
  if (!h) h = OpenPath(path, 0);
  if (!h) {
    DWORD error = GetLastError();
    OpenFailed(ProgramName().c_str(), "cannot open " + device.path + ": " + SystemMessage(error));
    return nullptr;
  }
  return std::make_unique<Win32Connection>(std::move(h), path, open_);
}

std::string Win32System::Identity(const std::wstring& key) const {
  auto it = places_.find(key);
  return Utf8(key) + "#" + std::to_string(it == places_.end() ? 0 : it->second.plug_ins);
}

bool Win32System::Answers(const std::wstring& key) const {
  auto [first, last] = open_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!HidD_GetAttributes(it->second, &attributes)) return false;
  }
  return true;
}

Change Win32System::Arrived(const std::wstring& path) {
  std::wstring key = Lower(path);
  Place& place = places_[key];
  if (place.present && (place.announced || !Answers(key))) ++place.plug_ins;
  place.present = place.announced = true;
  return {Change::Kind::Arrival, {Utf8(path), Identity(key), Manufacturer(path).value_or(u"")}};
}

Change Win32System::Removed(const std::wstring& path) {
  std::wstring key = Lower(path);
  Place& place = places_[key];
  if (place.listed_gone) {  // the late notice of a plug-in that a listing ended
    place.listed_gone = false;
    return {Change::Kind::Removal,
            {Utf8(path), Utf8(key) + "#" + std::to_string(place.plug_ins - 1), {}}};
  }
  Change removal{Change::Kind::Removal, {Utf8(path), Identity(key), {}}};
  place = {place.plug_ins + 1, false, false, false};
  return removal;
}

std::unique_ptr<loop::Watch> Win32System::WatchChanges(loop::EventLoop& loop,
                                                       ChangesHandler changed) {
  return std::make_unique<NoticeWindow>(*this, loop, std::move(changed));
}

}  // namespace hid
