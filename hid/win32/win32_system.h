// The HID devices of Windows through the system's own functions: SetupAPI lists the HID
// interface class, hid.dll reads the manufacturer string and carries the feature reports, and
// RegisterDeviceNotification on a hidden window brings the device-change notices, each naming
// the interface that arrived or went.
// Depends on hid/ and the Windows API.
#pragma once

#include <map>
#include <string>

#include "hid/hid.h"

namespace hid {

// The name of a module's exchange lock, a named mutex: one per module across sessions, from the
// interface path in lower case (the system spells one path in either case) with its
// backslashes replaced, since a backslash after the namespace prefix names no object. A name
// too long for the system becomes a hash of the path.
std::wstring ExchangeLockName(const std::wstring& path);

// A module's exchange lock: that named mutex, made by the first program to open the module and
// opened by the others. It belongs to the thread that takes it, which releases it; one whose
// holder ended without releasing it (WAIT_ABANDONED) is taken as free.
class ExchangeMutex {
 public:
  explicit ExchangeMutex(const std::wstring& path);
  ~ExchangeMutex();
  ExchangeMutex(const ExchangeMutex&) = delete;
  ExchangeMutex& operator=(const ExchangeMutex&) = delete;
  Connection::Lock TryLock();
  void Unlock();

 private:
  std::wstring name_;
  void* mutex_;  // the system's handle, or null where it could not be made or opened
  unsigned long error_ = 0;
};

class Win32System : public DeviceSystem {
 public:
  std::vector<DeviceInfo> List() override;
  std::unique_ptr<Connection> Open(const DeviceInfo& device) override;
  std::unique_ptr<loop::Watch> WatchChanges(loop::EventLoop& loop, ChangesHandler changed) override;
  // A device is listed only once it can be opened for queries, which may come after its notice
  // (Wine lists a module seconds after its plug-in, and has sent its notices before:
  // docs/performance.md).
  std::chrono::milliseconds ListingLag() const override { return std::chrono::seconds(2); }

  // What a notice for an interface path says; an arrival comes with the device's name, as the
  // listing gives it.
  //
  // The interface path carries no number of the plug-in: a device plugged in again at the same
  // port has the same path. The identity is therefore the lower-case path with a count of the
  // plug-ins seen at it, and the notices and listings move the count by these rules:
  // - a removal notice ends the present plug-in: the next one is new;
  // - a listing that no longer shows a path ends its plug-in too. Its removal notice may still
  //   come; the first removal notice after that names the plug-in that ended, which is held no
  //   longer, so a late notice never removes the plug-in that followed;
  // - an arrival notice after an arrival notice with no removal notice between is a new plug-in:
  //   the system never repeats an arrival for a device that stayed, so the removal was lost;
  // - an arrival notice for a plug-in that a listing found (its notice had not yet come) is the
  //   same plug-in, late, unless our own open handle to the path no longer answers
  //   (HidD_GetAttributes fails on a device that has gone): then it is new. Where nothing of
  //   ours is open, it is taken as the late notice: a replug of a device never opened is lost to
  //   both the notice and the listing, and costs nothing, while a late notice taken as a replug
  //   would announce a removal that never happened.
  Change Arrived(const std::wstring& path);
  Change Removed(const std::wstring& path);

 private:
  struct Place {
    int plug_ins = 0;          // ended at this path
    bool present = false;      // a plug-in is there, by a notice or a listing
    bool announced = false;    // its arrival notice has come
    bool listed_gone = false;  // a listing ended it, and no removal notice has come since
  };
  std::string Identity(const std::wstring& key) const;
  bool Answers(const std::wstring& key) const;  // our open handles to it, if any, still work

  std::map<std::wstring, Place> places_;     // by lower-case path
  std::multimap<std::wstring, void*> open_;  // our open handles, by lower-case path
};

}  // namespace hid
