/*
 * Plays the HID system from memory: plugged-in modules are listed, opened as connections and given
 * transfers, with a pipe to wake the loop on changes. A transfer takes its outcome from the
 * module's script, then its source, then the model. Connections reach back into the system to log
 * transfers, to ask whether their plug-in is still there and to report forbidden calls. Unplugging
 * takes effect in two steps: transfers fail at once, but become violations only once a listing or
 * a delivered removal notice has shown the device gone.
 */
#include "hid/fake/fake.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace hid::fake {

namespace {

// A busy wait: a transfer holds the thread as a real one does.
void Spend(std::chrono::nanoseconds cost) {
  if (cost.count() == 0) return;
  auto end = std::chrono::steady_clock::now() + cost;
  while (std::chrono::steady_clock::now() < end) {
  }
}

class FakeConnection : public Connection {
 public:
  FakeConnection(std::shared_ptr<FakeModule> module, std::string identity, FakeSystem& system)
      : module_(std::move(module)), identity_(std::move(identity)), system_(system) {
    ++module_->connections;
  }
  ~FakeConnection() override {
    --module_->connections;
    // Only the holder clears the flag, so destroying a connection that never got the lock leaves
    // another's hold in place.
    if (holding_) module_->locked = false;  // closing the node releases its lock
  }

  Lock TryLock() override {
    FakeModule& m = *module_;
    Lock result = m.locked ? Lock::Busy : Lock::Held;
    // A scripted result replaces the truth and still takes effect: a scripted Held sets both
    // flags, while any other result changes neither. Unscripted, a second try by the holder finds
    // `locked` set and gives Busy.
    if (!m.lock_tries.empty()) {
      result = m.lock_tries.front();
      m.lock_tries.pop_front();
    }
    if (result == Lock::Held && holding_) system_.Refuse("TryLock while holding the lock");
    if (result == Lock::Held) m.locked = holding_ = true;
    m.trace += result == Lock::Held ? 'L' : result == Lock::Busy ? 'B' : 'F';
    return result;
  }

  void Unlock() override {
    if (!holding_) system_.Refuse("Unlock without the lock");
    module_->locked = holding_ = false;
    module_->trace += 'U';
  }

  bool SetFeature(std::span<const std::uint8_t> report) override {
    FakeModule& m = *module_;
    ++m.writes_made;
    m.trace += 'W';
    Spend(m.cost);
    // The script entry is used up even if the device is gone, so scripts count calls made, not
    // transfers that arrived.
    Outcome o = Next(m.writes, "SetFeature");
    CheckSize("SetFeature", report.size());
    TReport r{};
    std::copy_n(report.begin(), std::min(report.size(), r.size()), r.begin());
    m.sent.push_back(r);
    // Asked before the outcome is looked at, so a scripted Fail to a device listed gone is still
    // refused.
    bool present = Reachable("SetFeature");
    bool took = o.kind == Outcome::Kind::Real || o.kind == Outcome::Kind::Answer;
    // The model sees the report only when the outcome lets it through and the device is present; a
    // failed write leaves the model as it was, though `sent` has the report.
    return End(true, report.size(), r, o, took && present && m.Take(r));
  }

  bool GetFeature(std::span<std::uint8_t> report) override {
    FakeModule& m = *module_;
    ++m.reads_made;
    m.trace += 'R';
    Spend(m.cost);
    Outcome o = Next(m.reads, "GetFeature");
    CheckSize("GetFeature", report.size());
    bool present = Reachable("GetFeature");
    bool delivered = false;
    if (o.kind == Outcome::Kind::Answer && present) {
      m.answer = o.answer;
      delivered = true;
    } else if (o.kind == Outcome::Kind::Real && present) {
      delivered = m.Answer(m.answer);
    }
    // On failure the caller's buffer is left untouched. A buffer of another size gets only the
    // bytes that fit, once CheckSize has refused it and the handler has returned.
    if (delivered)
      std::copy_n(m.answer.begin(), std::min(report.size(), m.answer.size()), report.begin());
    return End(false, report.size(), m.answer, o, delivered);
  }

 private:
  // Logs the transfer, then ends it as the script says.
  bool End(bool write, std::size_t size, const TReport& report, const Outcome& o, bool took) {
    using E = FakeSystem::Transfer::End;
    // The entry is logged before the throw, so a thrown transfer also appears in `transfers`.
    bool threw = o.kind == Outcome::Kind::Throw;
    if (system_.log_transfers)
      system_.transfers.push_back({identity_, write, size, report,
                                   threw  ? E::Threw
                                   : took ? E::Took
                                          : E::Failed});
    if (threw) throw std::runtime_error("fake transfer fault");
    return took;
  }

  Outcome Next(std::deque<Outcome>& script, const char* call) {
    if (script.empty()) {
      // With `writes` holding one Fail, the first SetFeature fails and the second comes here.
      // Where the refusal handler returns, a strict module goes on like any other, to its source
      // or Real.
      if (module_->strict) system_.Refuse(std::string("unscripted ") + call);
      return module_->source ? module_->source() : Outcome::Real();
    }
    Outcome o = script.front();
    script.pop_front();
    return o;
  }

  void CheckSize(const char* call, std::size_t size) {
    if (size != TReport{}.size()) system_.Refuse(call + std::string(" of ") + std::to_string(size));
  }

  // A device that has gone takes nothing; reaching it once the code has listed it gone is a fault.
  bool Reachable(const char* call) {
    if (system_.Present(identity_)) return true;
    if (system_.SeenGone(identity_))
      system_.Refuse(call + std::string(" to ") + module_->path + ", listed gone before");
    return false;
  }

  // Shared, so an unplugged module lives on while a connection to it is open.
  std::shared_ptr<FakeModule> module_;
  // A copy, since plugging the same module in again gives it a new identity; this connection stays
  // tied to the old plug-in and does not reach the new one.
  std::string identity_;
  // The system must outlive its connections.
  FakeSystem& system_;
  bool holding_ = false;
};

}  // namespace

FakeModule SaneModule() {
  FakeModule m;
  m.manufacturer = device::Widen(device::VENDOR_NAME_1);
  return m;
}

FakeSystem::FakeSystem() {
  int ends[2] = {-1, -1};
#ifdef _WIN32
  int made = _pipe(ends, 256, _O_BINARY);
#else
  int made = pipe(ends);
#endif
  if (made != 0) throw std::runtime_error("no pipe");
  // Assignment swaps descriptors, so the temporary leaves with the old -1 and closes nothing.
  notice_read_ = Fd(ends[0]);
  notice_write_ = Fd(ends[1]);
}

FakeSystem::~FakeSystem() = default;

void FakeSystem::EndTheProcess(const std::string& what) {
  std::fprintf(stderr, "the fake refused a call that the test did not allow: %s\n", what.c_str());
  std::abort();
}

void FakeSystem::AllowRefusals(const std::string& reason) {
  if (reason.empty()) throw std::invalid_argument("AllowRefusals: say why refusals are allowed");
  refused = nullptr;
}

void FakeSystem::Refuse(std::string what) {
  // Recorded first, so a handler already finds the call in `violations`. A handler may return, so
  // each caller must carry on sensibly after a refusal.
  violations.push_back(std::move(what));
  if (refused) refused(violations.back());
}

bool FakeSystem::Present(const std::string& identity) const {
  return std::any_of(plugged_.begin(), plugged_.end(),
                     [&](const Entry& e) { return e.identity == identity; });
}

void FakeSystem::Notify() {
  Report(Change{});
}

void FakeSystem::Report(Change change) {
  // Queued before the byte is written; if the write fails, the change stays queued for the next
  // wake-up, and `pending_` still matches the bytes in the pipe.
  reported_.push_back(std::move(change));
  char byte = 1;
  if (write(notice_write_.get(), &byte, 1) == 1)
    ++pending_;
  else
    Refuse("notice pipe full");
}

std::shared_ptr<FakeModule> FakeSystem::Plug(FakeModule module) {
  auto shared = std::make_shared<FakeModule>(std::move(module));
  Plug(shared);
  return shared;
}

void FakeSystem::Plug(const std::shared_ptr<FakeModule>& module) {
  // The count runs over all modules and never restarts: "/dev/hidraw0" plugged in first is
  // "/dev/hidraw0#1", and after a replug "/dev/hidraw0#2", so an old identity never matches a new
  // plug-in.
  module->identity = module->path + "#" + std::to_string(++plug_count_);
  plugged_.push_back({module, module->identity});
}

void FakeSystem::Unplug(const std::shared_ptr<FakeModule>& module) {
  // The identities are saved before the erase, which drops the entries holding them.
  for (const Entry& e : plugged_)
    if (e.module == module) gone_.push_back(e.identity);
  std::erase_if(plugged_, [&](const Entry& e) { return e.module == module; });
}

void FakeSystem::NewRun() {
  for (Entry& e : plugged_) e.opened = false;
}

std::vector<DeviceInfo> FakeSystem::List() {
  ++listings;
  // Thrown before `gone_` is moved on: a failed listing has shown nobody that a device left.
  if (fail_listing) throw std::runtime_error("fake listing fault");
  seen_gone_.insert(gone_.begin(), gone_.end());
  gone_.clear();
  std::vector<DeviceInfo> list;
  for (const Entry& e : plugged_)
    list.push_back({e.module->path, e.identity, e.module->manufacturer});
  return list;
}

std::unique_ptr<Connection> FakeSystem::Open(const DeviceInfo& device) {
  auto it = std::find_if(plugged_.begin(), plugged_.end(),
                         [&](const Entry& e) { return e.identity == device.identity; });
  if (it == plugged_.end()) {
    Refuse("Open of a device that is not plugged in: " + device.path);
    return nullptr;
  }
  FakeModule& m = *it->module;
  ++m.opens;
  if (!m.may_open) Refuse("Open of " + m.path + ", which must stay closed");
  if (it->opened) Refuse("Open of " + m.path + " again: a closed device reached once more");
  // Set before `openable` is checked, so a failed open also uses up the plug-in's one open until
  // NewRun.
  it->opened = true;
  if (!m.openable) {
    // Told only to a program that takes it: the tests' standard error stays quiet.
    if (OnOpenFailure) OnOpenFailure("cannot open " + m.path + ": Permission denied");
    return nullptr;
  }
  return std::make_unique<FakeConnection>(it->module, it->identity, *this);
}

std::shared_ptr<FakeModule> FakeSystem::Arrive(FakeModule module) {
  auto shared = Plug(std::move(module));
  const Entry& e = plugged_.back();
  Report({Change::Kind::Arrival, {shared->path, e.identity, shared->manufacturer}});
  return shared;
}

void FakeSystem::Arrive(const std::shared_ptr<FakeModule>& module) {
  Plug(module);
  Report({Change::Kind::Arrival, {module->path, module->identity, module->manufacturer}});
}

void FakeSystem::Leave(const std::shared_ptr<FakeModule>& module) {
  auto it = std::find_if(plugged_.begin(), plugged_.end(),
                         [&](const Entry& e) { return e.module == module; });
  if (it == plugged_.end()) {
    Refuse("Leave of a module that is not plugged in: " + module->path);
    return;
  }
  // Built before Unplug, which erases the entry `it` points to.
  Change removal{Change::Kind::Removal, {module->path, it->identity, {}}};
  Unplug(module);
  Report(std::move(removal));
}

std::unique_ptr<loop::Watch> FakeSystem::WatchChanges(loop::EventLoop& loop,
                                                      ChangesHandler changed) {
  loop::DescriptorWatcher* descriptors = loop.Descriptors();
  if (!descriptors) {
    Refuse("WatchChanges on a loop that watches no descriptors: the fake's notices need one");
    return std::make_unique<loop::Watch>();
  }
  // The callback holds a bare `this`, so the watch must not outlive the system.
  return descriptors->WatchReadable(notice_read_.get(), [this, changed = std::move(changed)] {
    char byte;
    for (; pending_ > 0; --pending_)  // exactly what was written: a read never waits
      if (read(notice_read_.get(), &byte, 1) != 1) Refuse("notice pipe broken");
    // A removal the notice carries tells the controller as a listing would.
    for (const Change& c : reported_)
      if (c.kind == Change::Kind::Removal) seen_gone_.insert(c.device.identity);
    // Emptied before the handler runs, so a change reported from inside it starts a new batch with
    // its own byte. An Arrive and a Leave before one wake-up write two bytes but give one call
    // with two changes.
    changed(std::exchange(reported_, {}));
  });
}

}  // namespace hid::fake
