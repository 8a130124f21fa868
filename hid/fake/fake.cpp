#include "hid/fake/fake.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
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
  FakeConnection(std::shared_ptr<FakeModule> module, std::vector<std::string>& violations)
      : module_(std::move(module)), violations_(violations) {
    ++module_->connections;
  }
  ~FakeConnection() override { --module_->connections; }

  bool SetFeature(std::span<const std::uint8_t> report) override {
    FakeModule& m = *module_;
    ++m.writes_made;
    Spend(m.cost);
    Outcome o = Next(m.writes, "SetFeature");
    if (report.size() != m.request.size())
      violations_.push_back("SetFeature of " + std::to_string(report.size()));
    TReport r{};
    std::copy_n(report.begin(), std::min(report.size(), r.size()), r.begin());
    m.sent.push_back(r);
    if (o.kind == Outcome::Kind::Throw) throw std::runtime_error("fake transfer fault");
    if (o.kind == Outcome::Kind::Fail || !m.plugged) return false;
    m.request = r;
    if (r[1] == 0xE7) m.port = r[2];
    return true;
  }

  bool GetFeature(std::span<std::uint8_t> report) override {
    FakeModule& m = *module_;
    ++m.reads_made;
    Spend(m.cost);
    Outcome o = Next(m.reads, "GetFeature");
    if (report.size() != m.request.size())
      violations_.push_back("GetFeature of " + std::to_string(report.size()));
    if (o.kind == Outcome::Kind::Throw) throw std::runtime_error("fake transfer fault");
    if (o.kind == Outcome::Kind::Fail || !m.plugged) return false;
    m.answer = o.kind == Outcome::Kind::Answer ? o.answer : RealAnswer(m);
    std::copy_n(m.answer.begin(), std::min(report.size(), m.answer.size()), report.begin());
    return true;
  }

 private:
  Outcome Next(std::deque<Outcome>& script, const char* call) {
    if (script.empty()) {
      if (module_->strict) violations_.push_back(std::string("unscripted ") + call);
      return module_->source ? module_->source() : Outcome::Real();
    }
    Outcome o = script.front();
    script.pop_front();
    return o;
  }

  // A real module answers the last request it took; the port value is given twice.
  static TReport RealAnswer(const FakeModule& m) {
    TReport a{};
    a[1] = m.request[1];
    switch (m.request[1]) {
      case 0x1D:
        a[2] = m.family;
        a[5] = static_cast<std::uint8_t>(m.id >> 24);
        a[6] = static_cast<std::uint8_t>(m.id >> 16);
        a[7] = static_cast<std::uint8_t>(m.id >> 8);
        a[8] = static_cast<std::uint8_t>(m.id);
        break;
      case 0x7E:
      case 0xE7:
        a[2] = a[3] = m.port;
        break;
      default:
        break;
    }
    return a;
  }

  std::shared_ptr<FakeModule> module_;
  std::vector<std::string>& violations_;
};

}  // namespace

FakeSystem::FakeSystem() {
#ifdef _WIN32
  int made = _pipe(notice_, 256, _O_BINARY);
#else
  int made = pipe(notice_);
#endif
  if (made != 0) throw std::runtime_error("no pipe");
}

FakeSystem::~FakeSystem() {
  close(notice_[0]);
  close(notice_[1]);
}

void FakeSystem::Notify() {
  Report(Change{});
}

void FakeSystem::Report(Change change) {
  reported_.push_back(std::move(change));
  char byte = 1;
  if (write(notice_[1], &byte, 1) == 1)
    ++pending_;
  else
    violations.push_back("notice pipe full");
}

std::shared_ptr<FakeModule> FakeSystem::Plug(FakeModule module) {
  auto shared = std::make_shared<FakeModule>(std::move(module));
  Plug(shared);
  return shared;
}

void FakeSystem::Plug(const std::shared_ptr<FakeModule>& module) {
  module->plugged = true;
  plugged_.push_back({module, module->path + "#" + std::to_string(++plug_count_)});
}

void FakeSystem::Unplug(const std::shared_ptr<FakeModule>& module) {
  module->plugged = false;
  std::erase_if(plugged_, [&](const Entry& e) { return e.module == module; });
}

std::vector<DeviceInfo> FakeSystem::List() {
  ++listings;
  if (fail_listing) throw std::runtime_error("fake listing fault");
  std::vector<DeviceInfo> list;
  for (const Entry& e : plugged_)
    list.push_back({e.module->path, e.identity, e.module->manufacturer});
  return list;
}

std::unique_ptr<Connection> FakeSystem::Open(const DeviceInfo& device) {
  auto it = std::find_if(plugged_.begin(), plugged_.end(),
                         [&](const Entry& e) { return e.identity == device.identity; });
  if (it == plugged_.end()) {
    violations.push_back("Open of a device that is not plugged in: " + device.path);
    return nullptr;
  }
  FakeModule& m = *it->module;
  ++m.opens;
  if (!m.may_open) violations.push_back("Open of " + m.path + ", which must stay closed");
  if (!m.openable) return nullptr;
  return std::make_unique<FakeConnection>(it->module, violations);
}

std::shared_ptr<FakeModule> FakeSystem::Arrive(FakeModule module) {
  auto shared = Plug(std::move(module));
  const Entry& e = plugged_.back();
  Report({Change::Kind::Arrival, {shared->path, e.identity, shared->manufacturer}});
  return shared;
}

void FakeSystem::Leave(const std::shared_ptr<FakeModule>& module) {
  auto it = std::find_if(plugged_.begin(), plugged_.end(),
                         [&](const Entry& e) { return e.module == module; });
  if (it == plugged_.end()) {
    violations.push_back("Leave of a module that is not plugged in: " + module->path);
    return;
  }
  Change removal{Change::Kind::Removal, {module->path, it->identity, {}}};
  Unplug(module);
  Report(std::move(removal));
}

std::unique_ptr<forms::Watch> FakeSystem::WatchChanges(forms::EventLoop& loop,
                                                       ChangesHandler changed) {
  return loop.WatchReadable(notice_[0], [this, changed = std::move(changed)] {
    char byte;
    for (; pending_ > 0; --pending_)  // exactly what was written: a read never waits
      if (read(notice_[0], &byte, 1) != 1) violations.push_back("notice pipe broken");
    changed(std::exchange(reported_, {}));
  });
}

}  // namespace hid::fake
