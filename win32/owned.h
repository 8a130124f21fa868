// Helpers that both Windows backends share (forms/win32 and hid/win32): one owner for a handle
// of the system, released with it, movable, never copied, made the moment the handle is, so a
// throw anywhere leaks none. Depends on the Windows API and forms/owned.h only.
#pragma once

#include <windows.h>

#include "forms/owned.h"

namespace win32 {

using forms::Owned;
using OwnedWindow = Owned<HWND, DestroyWindow>;

}  // namespace win32
