// hid/: the HID layer: device objects and the controller that reports HID devices arriving and
// leaving, as every program uses them. Depends on loop/ (the event loop) and, in its backends,
// os/; the fake (fake/, tests only) also on device/ for the module it plays.
//
// This header is platform-neutral. A DeviceSystem lists, opens and watches the real devices:
// hidapi/ (hidapi + libudev on Linux), win32/ (SetupAPI + hid.dll), fake/ (a scripted module
// for tests). The controller here is shared by all of them. Notices are hints and the listing
// is the truth: each wake-up's notices are applied at once by their net effect (that is what
// makes an arrival fast), and one listing after the batch, once the loop is idle, repairs what a
// lost, late or merged notice got wrong. The window's form description makes the controller a
// component in app/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "loop/loop.h"

namespace hid {

// One HID device as the system lists it.
struct DeviceInfo {
  std::string path;      // the place: what DeviceSystem::Open takes; one device at a time
  std::string identity;  // one plug-in: differs for every plug-in, even where the path is reused
  std::u16string manufacturer;
};

// An open connection to a device. Transfers take the whole report, report ID in byte 0, and may
// throw; the window class counts an exception as a failed transfer.
//
// Each connection also reaches the module's exchange lock: one exclusive lock per module that
// every program of ours takes around each exchange (a request and the reads of its answer), so
// that no program takes an answer to another's request. On Linux it is flock on the hidraw node,
// on Windows a named mutex keyed by the device path (docs/locking.md).
class Connection {
 public:
  enum class Lock {
    Held,    // taken: this connection alone exchanges until Unlock
    Busy,    // another holder has it now
    Failed,  // the system refused the lock itself (the reason went to standard error)
  };

  virtual ~Connection() = default;
  virtual bool SetFeature(std::span<const std::uint8_t> report) = 0;
  virtual bool GetFeature(std::span<std::uint8_t> report) = 0;
  // Takes the exchange lock if it is free, without waiting; the caller waits and tries again.
  virtual Lock TryLock() = 0;
  virtual void Unlock() = 0;
};

// One change of the set of devices, as the system's device-change source reports it.
struct Change {
  enum class Kind {
    Arrival,  // `device` as a listing would give it
    Removal,  // `device.identity` names the device that has gone
    Unknown,  // something changed, or events were lost: only a listing can tell
  };
  Kind kind = Kind::Unknown;
  DeviceInfo device;
};

// What one wake-up of a device-change source brings, in the order the system reported it.
using ChangesHandler = std::function<void(const std::vector<Change>&)>;

class DeviceSystem {
 public:
  virtual ~DeviceSystem() = default;
  // The HID devices present now, in the system's order. Throws when the listing fails.
  virtual std::vector<DeviceInfo> List() = 0;
  // A connection for transfers, or null when the device cannot be opened.
  virtual std::unique_ptr<Connection> Open(const DeviceInfo& device) = 0;
  // Calls `changed` from the loop with the changes of the set of HID devices as they come.
  virtual std::unique_ptr<loop::Watch> WatchChanges(loop::EventLoop& loop,
                                                    ChangesHandler changed) = 0;
  // How long after its last notice the listing may still not show a device that the notice was
  // about: a system whose listing lags its notices is listed once more that long after them.
  // Zero where the listing never lags (udev reports a device only once it is listed).
  virtual std::chrono::milliseconds ListingLag() const { return {}; }

  // Why a device could not be opened, naming it and giving the system's reason ("cannot open
  // PATH: reason"). Unset, the system writes it to standard error as "program: why", where a
  // person can read it; a program that reports it in its own way takes it here.
  std::function<void(const std::string& why)> OnOpenFailure;

 protected:
  void OpenFailed(const char* program, const std::string& why) const;
};

// Where a system offers no device-change notices: an Unknown change every second.
std::unique_ptr<loop::Watch> PollForChanges(loop::EventLoop& loop, ChangesHandler changed);

class TJvHidDevice {
 public:
  // The loop is where a wait for the exchange lock lets the program go on.
  TJvHidDevice(DeviceSystem& system, loop::EventLoop& loop, DeviceInfo info)
      : system_(system), loop_(loop), info_(std::move(info)) {}
  ~TJvHidDevice() = default;
  TJvHidDevice(const TJvHidDevice&) = delete;
  TJvHidDevice& operator=(const TJvHidDevice&) = delete;

  // The manufacturer string the system listed; empty when there is none or the device has gone.
  // Opens nothing.
  std::u16string GetVendorName() const;
  // Opens the device for transfers; true when a connection is open afterwards.
  bool OpenFile();
  void CloseFile() { connection_.reset(); }
  // Transfers over the open connection only; false without a transfer when there is none or
  // the program is ending (the loop's Stopping). Each runs through the loop's Await, so a
  // module that does not answer keeps the window painting and closable; a transfer the program
  // stopped waiting for keeps the connection alive until it ends.
  bool SetFeature(std::span<const std::uint8_t> report);
  bool GetFeature(std::span<std::uint8_t> report);
  // Waits up to `wait` for the module's exchange lock (see Connection); Failed without a
  // connection. Hold it with ExchangeLock rather than by hand.
  Connection::Lock LockExchange(std::chrono::milliseconds wait);
  void UnlockExchange();
  // Whether the program has been told to end (its loop's Stopping): a command makes no more
  // attempts.
  bool Stopping() const { return loop_.Stopping(); }

  bool Plugged() const { return plugged_; }
  bool IsOpen() const { return connection_ != nullptr; }
  const DeviceInfo& Info() const { return info_; }

  // The device has gone: the connection is closed and every later operation fails.
  void Unplug() {
    plugged_ = false;
    connection_.reset();
  }

 private:
  bool Transfer(std::span<std::uint8_t> report, bool write);

  DeviceSystem& system_;
  loop::EventLoop& loop_;
  DeviceInfo info_;
  std::shared_ptr<Connection> connection_;  // shared with a transfer under way
  bool abandoned_ = false;  // a transfer was left running: its lock is not ours to release
  bool plugged_ = true;
};

// Holds a device's exchange lock for one exchange: every program that drives a module takes it
// around each request and the reads of its answer, and only there.
//
//   hid::ExchangeLock lock(device, std::chrono::seconds(5));
//   if (lock.Held()) { device->SetFeature(request); device->GetFeature(answer); }
//   else if (lock.Result() == hid::Connection::Lock::Busy) { /* another program kept it */ }
class ExchangeLock {
 public:
  ExchangeLock(TJvHidDevice* device, std::chrono::milliseconds wait)
      : device_(device), result_(device ? device->LockExchange(wait) : Connection::Lock::Failed) {}
  ~ExchangeLock() {
    if (Held()) device_->UnlockExchange();
  }
  ExchangeLock(const ExchangeLock&) = delete;
  ExchangeLock& operator=(const ExchangeLock&) = delete;

  bool Held() const { return result_ == Connection::Lock::Held; }
  Connection::Lock Result() const { return result_; }

 private:
  TJvHidDevice* device_;
  Connection::Lock result_;
};

// Called with a device that arrived or was removed; unset, nothing is called.
using PlugHandler = std::function<void(TJvHidDevice*)>;

class DeviceController {
 public:
  // Starts watching at once and posts itself one device-change notice, so the devices present
  // are reported from the loop, never during construction.
  DeviceController(loop::EventLoop& loop, DeviceSystem& system);
  virtual ~DeviceController();
  DeviceController(const DeviceController&) = delete;
  DeviceController& operator=(const DeviceController&) = delete;

  // Lists the devices, raises OnRemoval for each held device that has gone, then OnArrival for
  // each new one in the order of the listing. A failing listing changes nothing: false.
  bool DeviceChange();
  // Applies what the system reported in one wake-up (nothing where it reports nothing) by its
  // net effect: per identity only its
  // last change counts; an arrival of a device held already and a removal of one never held
  // change nothing; an arrival at a path held by another plug-in is a replug, so the held one
  // goes. All removals are raised first (in the order the devices arrived), then the arrivals in
  // the order reported. Where the changes include an Unknown one, lists instead (DeviceChange),
  // and only where that listing fails applies the others, which are still known. Then, unless a
  // listing has just been made, posts one reconciliation listing for when the loop is idle: the
  // events are raised (and their texts painted) before any listing is read. Where the system's
  // listing lags its notices (ListingLag), one more listing follows that long after the last
  // wake-up.
  void Apply(const std::vector<Change>& changes);

  // The devices present as far as the controller knows, in arrival order.
  const std::vector<TJvHidDevice*>& Devices() const { return present_; }

  PlugHandler OnArrival, OnRemoval;

 private:
  void Arrive(const DeviceInfo& info);
  void Remove(const std::string& identity);
  void Reconcile();
  void Settle();

  loop::EventLoop& loop_;
  DeviceSystem& system_;
  std::vector<std::unique_ptr<TJvHidDevice>> objects_;  // every object ever reported
  std::vector<TJvHidDevice*> present_;
  std::unordered_set<std::string> held_;  // the identities of present_, so that many stay linear
  bool reconciling_ = false;              // a reconciliation listing is posted and not yet made
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<loop::Watch> settle_;  // the listing after the last wake-up, while it is due
  unsigned settles_ = 0;                 // counts the wake-ups that set it
  std::unique_ptr<loop::Watch> watch_;
};

}  // namespace hid
