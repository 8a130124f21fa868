// Helpers that the Windows backends share (forms/win32, hid/win32, loop/console): one owner for a
// handle of the system, released with it, movable, never copied, made the moment the handle is, so
// a throw anywhere leaks none. Depends on the Windows API and os/owned.h only.
#pragma once

#include <windows.h>

#include "os/owned.h"

namespace win32 {

using os::Owned;
using OwnedWindow = Owned<HWND, DestroyWindow>;

}  // namespace win32
