// os/: what the backends of every layer (loop/, forms/, hid/) share to speak to the system: one
// owner for a resource of a C interface (here), a code point as UTF-8 (utf8.h) and, for Windows,
// UTF-16 text and handles (win32/).
// Depends on nothing of ours.
//
// One owner for a resource of a C interface: a unique_ptr that gives it back with the
// interface's own release function, made the moment the resource is, so a throw anywhere leaks
// none. Standard C++ only.
#pragma once

#include <memory>
#include <type_traits>

namespace os {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* resource) const {
    Release(resource);
  }
};
// Handle is the interface's pointer type (hid_device*, HANDLE).
template <class Handle, auto Release>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, Releaser<Release>>;

}  // namespace os
