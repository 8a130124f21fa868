// A scripted fake of the HID devices for tests: modules that answer as the module model does
// (module.h) unless the test scripts the next transfers, call counters, unplugging, and a record
// of every call that the code under test must not make, each handed to the test as it happens.
// Depends on hid/, loop/ and device/. Never linked into a shipped executable.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "hid/fake/descriptor.h"
#include "hid/fake/module.h"
#include "hid/hid.h"

namespace hid::fake {

// What one scripted transfer does.
struct Outcome {
  enum class Kind { Real, Fail, Throw, Answer };
  Kind kind = Kind::Real;
  TReport answer{};  // Answer: the report a GetFeature delivers

  static Outcome Real() { return {}; }
  static Outcome Fail() { return {Kind::Fail, {}}; }
  static Outcome Throw() { return {Kind::Throw, {}}; }
  static Outcome Answer(TReport r) { return {Kind::Answer, r}; }
};

// A module of the model, as one HID device of the fake system.
struct FakeModule : ModuleModel {
  std::string path = "/dev/hidraw0";
  std::u16string manufacturer;

  bool openable = true;               // Open gives a connection
  bool may_open = true;               // false: opening it at all is a fault of the code under test
  bool strict = false;                // true: a transfer beyond the script is a fault
  std::deque<Outcome> writes, reads;  // the next transfers, in order; then Real
  std::function<Outcome()> source;    // where set, decides each transfer the script leaves
  std::chrono::nanoseconds cost{0};   // how long each transfer takes, as a real one would
  std::deque<Connection::Lock> lock_tries;  // what the next TryLock calls give; then the truth

  // What happened to it.
  std::string identity;  // of its present or last plug-in
  int opens = 0, writes_made = 0, reads_made = 0;
  int connections = 0;        // open now
  std::vector<TReport> sent;  // every report given to SetFeature
  bool locked = false;        // a connection holds the exchange lock
  // Every lock call and transfer in order: L the lock taken, B found busy, F refused, U
  // released, W a write, R a read.
  std::string trace;
  TReport answer{};  // the last report GetFeature delivered
};

// A module of the first accepted maker that answers every command as it should: the one that
// tests, benchmarks and tools start from, changing only the field that matters to them.
FakeModule SaneModule();

class FakeSystem : public DeviceSystem {
 public:
  FakeSystem();
  ~FakeSystem() override;
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  // The system's device-change notice: makes the notice descriptor readable, as a real
  // system's socket would be (a headless test then signals it, a Qt test runs the loop).
  // It says only that something changed, as a poll or a report of lost events (ENOBUFS) does,
  // so the controller lists.
  void Notify();
  int NoticeFd() const { return notice_read_.get(); }
  // Notices that say what changed, as udev events do: the module is plugged in or unplugged
  // and the change reported. What is reported before a wake-up comes in it, in order.
  std::shared_ptr<FakeModule> Arrive(FakeModule module);
  void Arrive(const std::shared_ptr<FakeModule>& module);  // plugged in again: a new plug-in
  void Leave(const std::shared_ptr<FakeModule>& module);
  // A notice as the test writes it, whatever the devices did: a repeated, late or wrong one.
  void Report(Change change);

  // Adds a module to the end of the listing; every plug-in is a new device to the controller.
  std::shared_ptr<FakeModule> Plug(FakeModule module);
  void Plug(const std::shared_ptr<FakeModule>& module);
  void Unplug(const std::shared_ptr<FakeModule>& module);
  // A new run of a program over the same devices: each plug-in may be opened once more.
  void NewRun();

  std::vector<DeviceInfo> List() override;
  std::unique_ptr<Connection> Open(const DeviceInfo& device) override;
  std::unique_ptr<loop::Watch> WatchChanges(loop::EventLoop& loop, ChangesHandler changed) override;

  std::chrono::milliseconds ListingLag() const override { return listing_lag; }

  bool fail_listing = false;
  int listings = 0;
  std::chrono::milliseconds listing_lag{0};  // as a system whose listing lags its notices

  // Every transfer, in order, where `log_transfers` is set: where it went, what it carried and
  // how it ended.
  struct Transfer {
    std::string identity;  // the plug-in
    bool write = false;
    std::size_t size = 0;  // of the buffer given
    TReport report{};      // what was sent, or the answer delivered
    enum class End { Took, Failed, Threw } end = End::Failed;
  };
  bool log_transfers = false;
  std::vector<Transfer> transfers;

  // Calls the code under test must not make: a transfer to a device that a listing has shown
  // gone, a second open of one plug-in (a closed or turned-away device reached again), an open of
  // a device that must stay closed or is not plugged in, a report of another size, a transfer
  // beyond a strict module's script. Each is recorded and handed to `refused` at once. By
  // default that ends the process with the call named, so no test, benchmark or tool passes
  // over one; a fixture may hand it to its test framework instead, and a test that looks at
  // `violations` itself says why with AllowRefusals.
  std::vector<std::string> violations;
  std::function<void(const std::string&)> refused = EndTheProcess;
  // From now on a refused call is only recorded; `reason` (required) says who judges it.
  void AllowRefusals(const std::string& reason);
  static void EndTheProcess(const std::string& what);
  void Refuse(std::string what);

  // Whether the plug-in with this identity is in the listing now, and whether a listing has
  // already shown it gone.
  bool Present(const std::string& identity) const;
  bool SeenGone(const std::string& identity) const { return seen_gone_.contains(identity); }

 private:
  struct Entry {
    std::shared_ptr<FakeModule> module;
    std::string identity;
    bool opened = false;
  };
  std::vector<Entry> plugged_;
  std::vector<std::string> gone_;    // unplugged since the last listing
  std::set<std::string> seen_gone_;  // unplugged, and a listing has shown it
  std::vector<Change> reported_;     // since the last wake-up
  int plug_count_ = 0;
  Fd notice_read_, notice_write_;  // a pipe
  int pending_ = 0;                // bytes written to it and not read yet
};

}  // namespace hid::fake
