// What the Windows HID layer tells a person on standard error, in UTF-8: the name of the program
// that runs (the utility, or ql502ctl), as a Unix tool starts its messages, and the system's own
// words for an error code. Depends on the Windows API and win32/.
#pragma once

#include <windows.h>

#include <cwchar>
#include <string>

#include "os/win32/owned.h"
#include "os/win32/unicode.h"

namespace hid {

// The executable's file name without ".exe".
inline std::string ProgramName() {
  std::wstring path(32768, L'\0');  // the longest path the system has
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n < path.size() ? n : 0);
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);  // npos + 1: all of it
  if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0)
    name.resize(name.size() - 4);
  return win32::Utf8(name);
}

// "Access is denied (error 5)": the system's message in the user's language without its line
// break and full stop, and the number, which finds the code's description in any language.
// "error N" alone where the system has no message for the code.
inline std::string SystemMessage(DWORD code) {
  const std::string number = "error " + std::to_string(code);
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  win32::Owned<wchar_t*, LocalFree> owned(buffer);
  std::wstring text(buffer ? buffer : L"", buffer ? n : 0);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (!text.empty() && text.back() == L'.') text.pop_back();
  return text.empty() ? number : win32::Utf8(text) + " (" + number + ")";
}

}  // namespace hid
