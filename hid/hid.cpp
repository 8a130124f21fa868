#include "hid/hid.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace hid {

std::unique_ptr<loop::Watch> PollForChanges(loop::EventLoop& loop, ChangesHandler changed) {
  return loop.Repeat(std::chrono::seconds(1),
                     [changed = std::move(changed)] { changed({Change{}}); });
}

void DeviceSystem::OpenFailed(const char* program, const std::string& why) const {
  if (OnOpenFailure)
    OnOpenFailure(why);
  else
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
}

std::u16string TJvHidDevice::GetVendorName() const {
  return plugged_ ? info_.manufacturer : std::u16string();
}

bool TJvHidDevice::OpenFile() {
  if (!plugged_) return false;
  if (!connection_) connection_ = system_.Open(info_);
  return connection_ != nullptr;
}

bool TJvHidDevice::SetFeature(std::span<const std::uint8_t> report) {
  std::vector<std::uint8_t> copy(report.begin(), report.end());
  return Transfer(copy, true);
}

bool TJvHidDevice::GetFeature(std::span<std::uint8_t> report) {
  return Transfer(report, false);
}

bool TJvHidDevice::Transfer(std::span<std::uint8_t> report, bool write) {
  if (!connection_ || loop_.Stopping()) return false;
  // Everything the call touches is its own: the program may stop waiting for it and end.
  struct Call {
    std::shared_ptr<Connection> connection;
    std::vector<std::uint8_t> buffer;
    bool took = false;
    std::exception_ptr fault;
  };
  auto call =
      std::make_shared<Call>(Call{connection_, {report.begin(), report.end()}, false, nullptr});
  bool ended = loop_.Await([call, write] {
    try {
      call->took = write ? call->connection->SetFeature(call->buffer)
                         : call->connection->GetFeature(call->buffer);
    } catch (...) {
      call->fault = std::current_exception();
    }
  });
  if (!ended) {
    abandoned_ = true;
    return false;
  }
  if (call->fault) std::rethrow_exception(call->fault);
  if (!write) std::copy(call->buffer.begin(), call->buffer.end(), report.begin());
  return call->took;
}

Connection::Lock TJvHidDevice::LockExchange(std::chrono::milliseconds wait) {
  if (!connection_) return Connection::Lock::Failed;
  // Short naps, through the loop so the window goes on meanwhile: an exchange with a module that
  // answers takes milliseconds, and the next one may start the moment it ends.
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    Connection::Lock result = connection_->TryLock();
    if (result != Connection::Lock::Busy || std::chrono::steady_clock::now() >= deadline ||
        loop_.Stopping())
      return result;
    if (!loop_.Await([nap] { std::this_thread::sleep_for(nap); })) return Connection::Lock::Busy;
    nap = std::min(nap * 2, std::chrono::milliseconds(8));
  }
}

void TJvHidDevice::UnlockExchange() {
  // A transfer left running may still be waiting for its answer: the lock stays taken until
  // the connection closes, when the transfer has ended or the process has.
  if (connection_ && !abandoned_) connection_->Unlock();
}

DeviceController::DeviceController(loop::EventLoop& loop, DeviceSystem& system)
    : loop_(loop), system_(system) {
  watch_ = system_.WatchChanges(loop_, [this](const std::vector<Change>& c) { Apply(c); });
  loop_.Post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) DeviceChange();
  });
}

DeviceController::~DeviceController() {
  watch_.reset();
  for (auto& object : objects_) object->CloseFile();  // closes without raising OnRemoval
}

bool DeviceController::DeviceChange() {
  std::vector<DeviceInfo> listed;
  try {
    listed = system_.List();
  } catch (...) {
    return false;  // nothing is known to have changed
  }
  std::unordered_set<std::string> now;
  for (const DeviceInfo& info : listed) now.insert(info.identity);
  std::vector<std::string> gone;
  for (const TJvHidDevice* d : present_)
    if (!now.contains(d->Info().identity)) gone.push_back(d->Info().identity);
  for (const std::string& identity : gone) Remove(identity);
  for (const DeviceInfo& info : listed) Arrive(info);  // held ones and repeats change nothing
  return true;
}

void DeviceController::Apply(const std::vector<Change>& changes) {
  // A wake-up that brings no change of the HID devices (a kernel event of another subsystem
  // read and dropped) calls for no listing: it would hold up the events that follow it.
  if (changes.empty()) return;
  Settle();
  if (std::any_of(changes.begin(), changes.end(),
                  [](const Change& c) { return c.kind == Change::Kind::Unknown; }) &&
      DeviceChange())
    return;
  // The last change of each identity is its net effect.
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (changes[i].kind != Change::Kind::Unknown) last[changes[i].device.identity] = i;
  std::unordered_set<std::string> going;
  std::vector<const DeviceInfo*> arriving;
  std::unordered_map<std::string, std::size_t> arriving_at;  // path -> index in arriving
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    if (c.kind == Change::Kind::Unknown || last[c.device.identity] != i) continue;
    if (c.kind == Change::Kind::Removal) {
      if (held_.contains(c.device.identity)) going.insert(c.device.identity);
    } else if (!held_.contains(c.device.identity)) {
      // Two plug-ins reported at one path: the later one is what is there.
      auto [at, first] = arriving_at.try_emplace(c.device.path, arriving.size());
      if (first)
        arriving.push_back(&c.device);
      else
        arriving[at->second] = &c.device;
    }
  }
  // A newcomer at a path held by another plug-in: that one has gone, its removal unreported.
  for (const TJvHidDevice* d : present_)
    if (arriving_at.contains(d->Info().path)) going.insert(d->Info().identity);
  std::vector<std::string> gone;
  for (const TJvHidDevice* d : present_)
    if (going.contains(d->Info().identity)) gone.push_back(d->Info().identity);
  for (const std::string& identity : gone) Remove(identity);
  for (const DeviceInfo* info : arriving) Arrive(*info);
  if (reconciling_) return;
  reconciling_ = true;
  loop_.PostIdle([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) Reconcile();
  });
}

void DeviceController::Reconcile() {
  reconciling_ = false;
  DeviceChange();
}

void DeviceController::Settle() {
  std::chrono::milliseconds lag = system_.ListingLag();
  if (lag.count() <= 0) return;
  unsigned settle = ++settles_;
  settle_ = loop_.Repeat(lag, [this, settle, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired() || settle != settles_) return;
    DeviceChange();
    // Ended from the loop, not from inside its own tick; unless a later wake-up set it again.
    loop_.Post([this, settle, alive] {
      if (!alive.expired() && settle == settles_) settle_.reset();
    });
  });
}

void DeviceController::Arrive(const DeviceInfo& info) {
  if (!held_.insert(info.identity).second) return;  // e.g. listed at start-up already
  objects_.push_back(std::make_unique<TJvHidDevice>(system_, loop_, info));
  TJvHidDevice* d = objects_.back().get();
  present_.push_back(d);
  loop_.Deliver([this, d] {  // by value: a held delivery runs later
    if (OnArrival) OnArrival(d);
  });
}

void DeviceController::Remove(const std::string& identity) {
  if (held_.erase(identity) == 0) return;
  auto it = std::find_if(present_.begin(), present_.end(),
                         [&](const TJvHidDevice* d) { return d->Info().identity == identity; });
  TJvHidDevice* d = *it;
  present_.erase(it);
  d->Unplug();
  loop_.Deliver([this, d] {
    if (OnRemoval) OnRemoval(d);
  });
}

}  // namespace hid
