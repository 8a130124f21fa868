// Helpers that both Windows backends share (forms/win32 and hid/win32): one owner for a handle
// of the system, released with it, movable, never copied, made the moment the handle is, so a
// throw anywhere leaks none. Depends on the Windows API only.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace win32 {

template <auto Release>
struct Releaser {
  template <class H>
  void operator()(H* handle) const {
    Release(handle);
  }
};
template <class Handle, auto Release>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, Releaser<Release>>;
using OwnedWindow = Owned<HWND, DestroyWindow>;

}  // namespace win32
