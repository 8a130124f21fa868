// The Windows end-to-end driver, run under Wine in the test guest beside the shipped
// QL502_Example.exe. It starts the program and drives and reads its window from outside its
// process, with what Windows offers a second program: BM_CLICK sent to a button found by its
// caption, the status text through SB_GETTEXTW into a buffer in the program's own memory, the
// program's handle count. It also waits for a HID device to be listed under a maker's name, and
// keeps a window of its own registered for the HID device notices, as a second program would,
// so that a harness can tell a notice the system never sent from one our program did not take.
// Before anything else it brings up the session's desktop (see StartDesktop).
// One command a line on standard input (UTF-8); each ends with one line "ok ..." or "fail ...":
//   desktop             how the session's desktop came up: ok MS (or fail why not)
//   start EXE           starts the program and waits for its window: ok TEXT
//   status              ok TEXT
//   wait MS TEXT|...    waits up to MS for one of the status texts: ok US TEXT (US: the wall
//                       clock when it was seen)
//   press CAPTION       clicks, returns when the handler has run: ok MS TEXT
//   handles             ok COUNT VALUE=TYPE[:NAME]...
//   listed MS NAME      waits up to MS for a HID device of that manufacturer: ok US
//   unlisted MS NAME    waits up to MS until no HID device of that manufacturer is listed: ok US
//                       (or fail still listed: PATH@IDENTITY...)
//   listing             what one listing of the HID devices costs, median of 21: ok MS
//   notices             the HID notices the driver's own window received since the last time:
//                       ok ARRIVALS REMOVALS
//   quit                closes the window and waits for the program: ok EXIT-CODE
//   spawn OUT|ERR|LINE  starts a console program, its output and errors to these files: ok PID
//   reap MS             waits up to MS for it to end: ok EXIT-CODE (or fail still running)
//   kill                ends it: ok
#include <windows.h>
// after windows.h
#include <commctrl.h>
#include <dbt.h>
#include <winternl.h>
extern "C" {  // mingw's hidsdi.h declares C functions without saying so
#include <hidsdi.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hid/win32/win32_system.h"
#include "os/win32/unicode.h"

namespace {

using win32::Utf8;
using win32::Wide;

// The wall clock in microseconds since 1970, as the virtual module stamps its log (Wine reads
// it from the Unix clock at full precision).
long long WallClockUs() {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  ULARGE_INTEGER v{{t.dwLowDateTime, t.dwHighDateTime}};
  return static_cast<long long>(v.QuadPart / 10 - 11644473600LL * 1000000);
}

double Ms(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) /
         static_cast<double>(f.QuadPart);
}

// The exit code of a process that ends within the limit, as a Windows parent reads it.
std::optional<DWORD> EndedWith(HANDLE process, DWORD limit_ms) {
  if (WaitForSingleObject(process, limit_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

void Reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class Remote {
 public:
  ~Remote() {
    if (buffer_) VirtualFreeEx(process_.hProcess, buffer_, 0, MEM_RELEASE);
    if (process_.hProcess) {
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
  }

  std::string Start(const std::wstring& exe) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring command = L"\"" + exe + L"\"";
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &process_))
      return "fail CreateProcess error " + std::to_string(GetLastError());
    // Up to 10 minutes on a loaded machine, unless the program ends first: then its exit code
    // is told at once (a session's first program has ended with 0 before its window showed).
    for (int i = 0; i < 6000 && !window_; ++i) {
      if (std::optional<DWORD> code = EndedWith(process_.hProcess, 100))
        return "fail the program ended with " + std::to_string(*code) + " before its window came";
      HWND w = FindWindowW(L"QL502_TForm", L"QL502_Example");
      DWORD pid = 0;
      if (w) GetWindowThreadProcessId(w, &pid);
      if (pid == process_.dwProcessId && IsWindowVisible(w)) window_ = w;
    }
    if (!window_) return "fail no window in 10 minutes";
    bar_ = FindWindowExW(window_, nullptr, STATUSCLASSNAMEW, nullptr);
    buffer_ = VirtualAllocEx(process_.hProcess, nullptr, kBuffer, MEM_COMMIT | MEM_RESERVE,
                             PAGE_READWRITE);
    if (!bar_ || !buffer_) return "fail no status bar";
    return "ok " + Status();
  }

  // The status text, read the way another process can: the control writes it into memory of
  // its own process, and that memory is read back.
  std::string Status() {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(bar_, SB_GETTEXTLENGTHW, 0, 0, SMTO_NORMAL, 30000, &length) ||
        LOWORD(length) >= kBuffer / sizeof(wchar_t))
      return "?";
    DWORD_PTR ignored;
    SendMessageTimeoutW(bar_, SB_GETTEXTW, 0, reinterpret_cast<LPARAM>(buffer_), SMTO_NORMAL, 30000,
                        &ignored);
    wchar_t text[kBuffer / sizeof(wchar_t)] = {};
    SIZE_T read = 0;
    ReadProcessMemory(process_.hProcess, buffer_, text, (LOWORD(length) + 1) * sizeof(wchar_t),
                      &read);
    return Utf8(std::wstring(text, LOWORD(length)));
  }

  std::string Wait(DWORD limit_ms, const std::string& texts) {
    DWORD start = GetTickCount();
    for (;;) {
      std::string now = Status();
      if (("|" + texts + "|").find("|" + now + "|") != std::string::npos)
        return "ok " + std::to_string(WallClockUs()) + " " + now;
      if (GetTickCount() - start > limit_ms) return "fail shown: " + now;
      Sleep(10);
    }
  }

  std::string Press(const std::string& caption) {
    HWND button = FindWindowExW(window_, nullptr, L"Button", Wide(caption).c_str());
    if (!button) return "fail no button " + caption;
    LARGE_INTEGER before, after;
    DWORD_PTR ignored;
    QueryPerformanceCounter(&before);
    LRESULT sent = SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_NORMAL, 30000, &ignored);
    QueryPerformanceCounter(&after);
    if (!sent) return "fail the click was not handled";
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.2f", Ms(before, after));
    return std::string("ok ") + ms + " " + Status();
  }

  // The program's handles, counted in the system's list of every process's handles (Wine
  // answers GetProcessHandleCount with 0 for every process). Only those held through three looks
  // 200 ms apart count: a thread that is ending, or a handle closed while it was being looked at,
  // is no handle the program keeps.
  std::string Handles() {
    std::map<USHORT, std::string> kept;
    for (int look = 0; look < 3; ++look) {
      if (look > 0) Sleep(200);
      std::map<USHORT, std::string> now;
      if (std::string failed = HandlesNow(now); !failed.empty()) return failed;
      if (look == 0) {
        kept = std::move(now);
        continue;
      }
      std::erase_if(kept, [&now](const auto& entry) {
        auto it = now.find(entry.first);
        return it == now.end() || it->second != entry.second;
      });
    }
    std::string reply = "ok " + std::to_string(kept.size());
    for (const auto& [value, description] : kept)
      reply.append(" ").append(std::to_string(value)).append("=").append(description);
    return reply;
  }

  // The program's handles as the system lists them now, each described; empty, or why not.
  std::string HandlesNow(std::map<USHORT, std::string>& handles) {
    struct Entry {
      ULONG owner;
      BYTE type, flags;
      USHORT value;
      PVOID object;
      ULONG access;
    };
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr NTSTATUS kLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
    std::vector<unsigned char> buffer(1 << 16);
    NTSTATUS status;
    while ((status = NtQuerySystemInformation(
                static_cast<SYSTEM_INFORMATION_CLASS>(kSystemHandleInformation), buffer.data(),
                static_cast<ULONG>(buffer.size()), nullptr)) == kLengthMismatch)
      buffer.resize(buffer.size() * 2);
    if (status != 0) return "fail NtQuerySystemInformation " + std::to_string(status);
    ULONG total;
    std::memcpy(&total, buffer.data(), sizeof total);
    const auto* entries = reinterpret_cast<const Entry*>(buffer.data() + sizeof(ULONG_PTR));
    for (ULONG i = 0; i < total; ++i)
      if (entries[i].owner == process_.dwProcessId)
        handles[entries[i].value] = Describe(entries[i].value);
    return {};
  }

  // A handle of the program as "Type:name" (the name where the object has one), read through
  // a copy of it, so a count that grows shows what grew.
  std::string Describe(USHORT value) {
    HANDLE copy;
    if (!DuplicateHandle(process_.hProcess, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)),
                         GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
      return "?";
    auto text = [copy](OBJECT_INFORMATION_CLASS what) {
      alignas(8) unsigned char info[2048];
      ULONG length = 0;
      if (NtQueryObject(copy, what, info, sizeof info, &length) != 0) return std::string();
      const auto* name = reinterpret_cast<const UNICODE_STRING*>(info);
      std::string utf8 = win32::Utf8(std::wstring(name->Buffer, name->Length / sizeof(wchar_t)));
      std::replace(utf8.begin(), utf8.end(), ' ', '_');
      return utf8;
    };
    std::string description = text(ObjectTypeInformation);
    if (std::string name = text(ObjectNameInformation); !name.empty())
      description.append(":").append(name);
    CloseHandle(copy);
    return description;
  }

  std::string Quit() {
    PostMessageW(window_, WM_CLOSE, 0, 0);
    std::optional<DWORD> code = EndedWith(process_.hProcess, 30000);
    return code ? "ok " + std::to_string(*code) : "fail still running";
  }

 private:
  static constexpr SIZE_T kBuffer = 1024;
  PROCESS_INFORMATION process_{};
  HWND window_ = nullptr, bar_ = nullptr;
  void* buffer_ = nullptr;
};

// A console program started here, so that its exit code is read as a Windows parent reads it.
// A shell's wait reports instead what ended the program's Unix process, and Wine's server kills
// that with SIGKILL where it lingers half a second after the program has ended.
class Child {
 public:
  ~Child() { Close(); }
  std::string Spawn(const std::string& spec) {
    Close();
    std::size_t a = spec.find('|'), b = a == std::string::npos ? a : spec.find('|', a + 1);
    if (b == std::string::npos) return "fail spawn takes OUT|ERR|COMMAND-LINE";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto open = [&](const std::string& path, DWORD access, DWORD disposition) {
      return CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         disposition, 0, nullptr);
    };
    HANDLE in = open("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = open(spec.substr(0, a), GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = open(spec.substr(a + 1, b - a - 1), GENERIC_WRITE, CREATE_ALWAYS);
    std::wstring line = Wide(spec.substr(b + 1));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    bool started = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                   err != INVALID_HANDLE_VALUE &&
                   CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &si, &process_);
    DWORD error = GetLastError();
    for (HANDLE h : {in, out, err})
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!started) return "fail cannot start it (error " + std::to_string(error) + ")";
    return "ok " + std::to_string(process_.dwProcessId);
  }
  std::string Reap(DWORD limit) {
    if (!process_.hProcess) return "fail nothing started";
    std::optional<DWORD> code = EndedWith(process_.hProcess, limit);
    return code ? "ok " + std::to_string(*code) : "fail still running";
  }
  std::string Kill() {
    if (!process_.hProcess) return "fail nothing started";
    TerminateProcess(process_.hProcess, 1);
    WaitForSingleObject(process_.hProcess, 10000);
    return "ok";
  }

 private:
  void Close() {
    if (process_.hProcess) {
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    process_ = {};
  }
  PROCESS_INFORMATION process_{};
};

// Windows has its shell's desktop before any program starts. Wine starts it for the first process
// that needs a window and waits 10 s for it; where it is slower than that, Wine makes a desktop of
// its own with no shell behind it, on which no window of the session can ever be created ("The
// explorer process failed to start"). A loaded machine is slower than that with the session's
// first window. So the driver, the session's first program, starts the desktop itself, before any
// window of its own, and waits for it as long as a loaded machine takes: ok MS, or why not.
std::string StartDesktop() {
  LARGE_INTEGER before, after;
  QueryPerformanceCounter(&before);
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  std::wstring exe = std::wstring(system, length < MAX_PATH ? length : 0) + L"\\explorer.exe";
  std::wstring line = L"\"" + exe + L"\" /desktop";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION shell{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &shell))
    return "fail cannot start " + Utf8(exe) + " (error " + std::to_string(GetLastError()) + ")";
  DWORD idle = WaitForInputIdle(shell.hProcess, 600000);
  CloseHandle(shell.hThread);
  CloseHandle(shell.hProcess);
  if (idle == WAIT_TIMEOUT) return "fail the desktop was not ready in 10 minutes";
  // Only now may this process ask for the desktop window: before, asking would start the race.
  // The shell's desktop belongs to its thread; the one Wine makes on its own belongs to none.
  if (!GetWindowThreadProcessId(GetDesktopWindow(), nullptr))
    return "fail the desktop has no shell behind it";
  QueryPerformanceCounter(&after);
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.0f", Ms(before, after));
  return std::string("ok ") + ms;
}

// The devices of that manufacturer the system lists: each as PATH@IDENTITY, space-separated.
std::string Listed(const std::string& manufacturer) {
  hid::Win32System system;
  std::string found;
  for (const hid::DeviceInfo& d : system.List())
    if (Utf8(std::wstring(d.manufacturer.begin(), d.manufacturer.end())) == manufacturer)
      found += (found.empty() ? "" : " ") + d.path + "@" + d.identity;
  return found;
}

// The HID device notices that reach a window of this process, counted on a thread of their own
// (the main thread waits on its standard input; a window takes its notices in a message loop).
class Notices {
 public:
  Notices() {
    std::thread([this] { Run(); }).detach();  // lives as long as the process
  }
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string counts = std::to_string(arrivals_) + " " + std::to_string(removals_);
    arrivals_ = removals_ = 0;
    return "ok " + counts;
  }

 private:
  void Run() {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = Proc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = L"e2e-driver-notices";
    RegisterClassExW(&c);
    HWND window = CreateWindowExW(0, c.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  c.hInstance, nullptr);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    HidD_GetHidGuid(&filter.dbcc_classguid);
    RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<Notices*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == WM_DEVICECHANGE &&
        (w == DBT_DEVICEARRIVAL || w == DBT_DEVICEREMOVECOMPLETE)) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++(w == DBT_DEVICEARRIVAL ? self->arrivals_ : self->removals_);
      return TRUE;
    }
    return DefWindowProcW(window, message, w, l);
  }
  std::mutex mutex_;
  int arrivals_ = 0, removals_ = 0;
};

}  // namespace

int main() {
  const std::string desktop = StartDesktop();
  Notices notices;
  Remote remote;
  Child child;
  char line[1024];
  while (std::fgets(line, sizeof line, stdin)) {
    std::string command(line);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
      command.pop_back();
    std::string word = command.substr(0, command.find(' '));
    std::string rest = command.size() > word.size() ? command.substr(word.size() + 1) : "";
    // "wait" and "listed" take a limit in milliseconds before their text.
    DWORD limit = static_cast<DWORD>(std::strtoul(rest.c_str(), nullptr, 10));
    std::string text =
        rest.substr(rest.find(' ') == std::string::npos ? rest.size() : rest.find(' ') + 1);
    if (word == "desktop") {
      Reply(desktop);
    } else if (word == "start") {
      Reply(remote.Start(Wide(rest)));
    } else if (word == "status") {
      Reply("ok " + remote.Status());
    } else if (word == "wait") {
      Reply(remote.Wait(limit, text));
    } else if (word == "press") {
      Reply(remote.Press(rest));
    } else if (word == "handles") {
      Reply(remote.Handles());
    } else if (word == "listed" || word == "unlisted") {
      bool wanted = word == "listed";
      DWORD start = GetTickCount();
      bool done;
      std::string found;
      while (!(done = (found = Listed(text)).empty() != wanted) && GetTickCount() - start <= limit)
        Sleep(20);
      Reply(done     ? "ok " + std::to_string(WallClockUs())
            : wanted ? std::string("fail not listed")
                     : "fail still listed: " + found);
    } else if (word == "listing") {
      hid::Win32System system;
      std::vector<double> ms;
      for (int i = 0; i < 21; ++i) {
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        system.List();
        QueryPerformanceCounter(&after);
        ms.push_back(Ms(before, after));
      }
      std::sort(ms.begin(), ms.end());
      char median[32];
      std::snprintf(median, sizeof median, "%.2f", ms[ms.size() / 2]);
      Reply(std::string("ok ") + median);
    } else if (word == "notices") {
      Reply(notices.Take());
    } else if (word == "spawn") {
      Reply(child.Spawn(rest));
    } else if (word == "reap") {
      Reply(child.Reap(limit));
    } else if (word == "kill") {
      Reply(child.Kill());
    } else if (word == "quit") {
      Reply(remote.Quit());
      return 0;
    } else {
      Reply("fail unknown command " + word);
    }
  }
  return 0;
}
