#include "mqtt/bridge.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace mqtt {

namespace {

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

std::string Cause(status::Step failed) {
  return std::string(status::Info(failed).english);
}

std::string Busy() {
  return "busy: another program kept the module's exchange lock";
}

std::string Absent() {
  return std::string(status::Info(status::Outcome::NotFound).meaning);
}

Bridge::Bridge(const Options& options, loop::EventLoop& loop, hid::DeviceSystem& devices,
               Broker& broker, Log log, std::string version)
    : o_(options),
      loop_(loop),
      broker_(broker),
      log_(std::move(log)),
      version_(std::move(version)),
      closes_(loop, [this](const std::string& path) {
        for (auto& [id, m] : modules_)
          if (m.device && m.device->Info().path == path) Follow(m, LockWait);
      }) {
  for (std::uint32_t id : o_.ids) modules_[id].id = id;
  if (!closes_.Working())
    log_("other programs' switching is seen only by the poll: " + closes_.Why());
  if (o_.poll.count() > 0) {
    std::weak_ptr<bool> alive = alive_;
    poll_ = loop_.Repeat(o_.poll, [this, alive] {
      if (alive.expired()) return;
      // Never waiting for the lock: a module that another program keeps busy is read next time.
      for (auto& [id, m] : modules_)
        if (m.device) Follow(m, std::chrono::milliseconds(0));
    });
  }
  controller_ = std::make_unique<hid::DeviceController>(loop, devices);
  controller_->OnArrival = [this](hid::TJvHidDevice* d) { Arrival(d); };
  controller_->OnRemoval = [this](hid::TJvHidDevice* d) { Removal(d); };
}

Bridge::~Bridge() {
  *alive_ = false;
  poll_.reset();
  controller_.reset();
}

core::Exchange Bridge::Exchange(Module& m, std::chrono::milliseconds wait) {
  return {m.device, m.in, m.out, progress_, wait};
}

bool Bridge::Done(const status::Result& result) {
  busy_ = result.outcome == status::Outcome::Busy;
  failure_.reset();
  if (result.outcome == status::Outcome::Done) return true;
  failure_ = result.step;
  return false;
}

std::vector<std::uint32_t> Bridge::Present() const {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, m] : modules_)
    if (m.device) ids.push_back(id);
  return ids;
}

void Bridge::Arrival(hid::TJvHidDevice* d) {
  // Taken as the window takes its module: the family first, then the ID.
  device::TReport in{}, out{};
  std::optional<core::Taking> taking = core::Exchange{d, in, out, progress_, LockWait}.Take();
  if (!taking) return;  // another maker's device
  const std::string& path = d->Info().path;
  const status::Result& taken = taking->result;
  if (taken.outcome == status::Outcome::CannotOpen) {
    log_(path + ": cannot open the module");
    return;
  }
  std::uint32_t id = taken.id.value_or(0);
  std::string refusal;
  if (taken.outcome == status::Outcome::NotIdentified) {
    refusal = "turned away: another family";
  } else if (!taken.id) {
    refusal = "turned away: " + Cause(*taken.step) + " (" + status::Text(*taken.step) + ")";
  } else if (!o_.ids.empty() && !modules_.contains(id)) {
    refusal = "module " + std::to_string(id) + " not served (not among the IDs asked for)";
  } else if (modules_.contains(id) && modules_[id].device) {
    refusal = "module " + std::to_string(id) + " is served already from " +
              modules_[id].device->Info().path + ": this one with the same ID is not";
  }
  if (!refusal.empty()) {
    log_(path + ": " + refusal);
    try {
      if (taking->held) d->CloseFile();
    } catch (...) {
      // A device being turned away is closed quietly.
    }
    return;
  }
  Module& m = modules_[id];
  m.id = id;
  m.device = d;
  m.manufacturer = Narrow(d->GetVendorName());
  m.read_failing = false;
  log_("module " + std::to_string(id) + " (" + path + "): taken");
  // From now on a close of the node is another program's: the bridge keeps its own open.
  std::string why;
  if (closes_.Working() && !closes_.Watch(path, why))
    log_("module " + std::to_string(id) + ": other programs' switching is seen only by the poll: " +
         "cannot watch " + path + ": " + why);
  if (!broker_.Connected()) return;  // announced when the broker is reached
  Subscribe(m);
  Announce(m);
}

void Bridge::Removal(hid::TJvHidDevice* d) {
  for (auto& [id, m] : modules_) {
    if (m.device != d) continue;
    m.device = nullptr;
    m.pending.reset();                // a command never waits for a module to come back
    closes_.Unwatch(d->Info().path);  // before the bridge's own close
    try {
      d->CloseFile();
    } catch (...) {
      // It has gone already.
    }
    broker_.Publish(ModuleTopic(o_, id, "availability"), OFFLINE, true);
    log_("module " + std::to_string(id) + ": removed");
    return;
  }
}

void Bridge::Subscribe(Module& m) {
  if (m.subscribed) return;
  broker_.Subscribe(ModuleTopic(o_, m.id, "set"));
  broker_.Subscribe(ModuleTopic(o_, m.id, "pulse"));
  m.subscribed = true;
}

void Bridge::Announce(Module& m) {
  broker_.Publish(ModuleTopic(o_, m.id, "availability"), m.device ? ONLINE : OFFLINE, true);
  if (o_.discovery) {
    std::string manufacturer = m.manufacturer.empty() ? device::VENDOR_NAME_1 : m.manufacturer;
    for (Entity e : ENTITIES)
      broker_.Publish(DiscoveryTopic(o_, m.id, e),
                      DiscoveryPayload(o_, m.id, e, manufacturer, version_), true);
  }
  if (!m.device) return;
  if (m.off_owed) {
    m.off_owed = false;
    log_("module " + std::to_string(m.id) + ": back; the off of its pulse is sent now");
    if (!SetPort(m, false)) Unconfirmed(m, "pulse off");
  }
  if (std::optional<bool> on = ReadPort(m, LockWait))
    PublishState(m, *on, true);
  else
    Error(m, "read", Why(m));
}

void Bridge::Online() {
  broker_.Publish(BridgeStatusTopic(o_), ONLINE, true);
  if (o_.discovery) {
    broker_.Subscribe(BirthTopic(o_));
    broker_.Subscribe(SwitchDiscoveries(o_));  // brings this bridge's earlier documents back
  }
  for (auto& [id, m] : modules_) {
    m.subscribed = false;  // a new session has none
    m.published.reset();
    Subscribe(m);
    Announce(m);
  }
}

void Bridge::Offline() {
  for (auto& [id, m] : modules_)
    if (m.device) broker_.Publish(ModuleTopic(o_, id, "availability"), OFFLINE, true);
  broker_.Publish(BridgeStatusTopic(o_), OFFLINE, true);
}

void Bridge::Ghost(std::uint32_t id) {
  // Modules of this run are announced by Online: present ones online, absent ones offline.
  if (modules_.contains(id)) return;
  broker_.Publish(ModuleTopic(o_, id, "availability"), OFFLINE, true);
  log_("module " + std::to_string(id) + ": announced by an earlier run and not here: offline");
}

void Bridge::Message(std::string_view topic, std::string_view payload, bool retained) {
  if (o_.discovery && topic == BirthTopic(o_)) {
    if (payload != ONLINE) return;
    log_("Home Assistant is online: every module is announced again");
    for (auto& [id, m] : modules_) Announce(m);
    return;
  }
  if (o_.discovery && topic.starts_with(o_.discovery_prefix + "/switch/")) {
    // Only what the broker kept: a document that arrives live was just published, by this
    // bridge or another.
    if (std::optional<std::uint32_t> id = OwnDiscovery(o_, topic, payload); id && retained)
      Ghost(*id);
    return;
  }
  std::optional<Addressed> to = CommandTopic(o_, topic);
  if (to && (to->request || to->kind == Command::Kind::Get)) to.reset();  // not served yet
  auto it = to ? modules_.find(to->id) : modules_.end();
  if (it == modules_.end()) {
    log_("ignored: a message on " + JsonString(topic) + ", not a topic of a module served here");
    return;
  }
  if (retained) {
    // A retained command was sent at some time before: it must not switch the load now.
    log_("ignored: a retained command on " + JsonString(topic));
    return;
  }
  std::optional<Command> command = ParseCommand(to->kind, payload);
  if (!command) {
    log_("ignored: " + JsonString(topic) + " takes " +
         (to->kind == Command::Kind::Set ? "ON or OFF" : "seconds, such as 5 or 0.5") +
         ", not a payload of " + std::to_string(payload.size()) + " bytes");
    return;
  }
  Module& m = it->second;
  if (!m.device) {
    Execute(m, *command);  // answered at once with its error, never kept
    return;
  }
  m.pending = command;  // the latest wins
  if (!run_posted_) {
    run_posted_ = true;
    std::weak_ptr<bool> alive = alive_;
    loop_.Post([this, alive] {
      if (!alive.expired()) Run();
    });
  }
}

void Bridge::Run() {
  run_posted_ = false;
  for (auto& [id, m] : modules_) {
    if (!m.pending) continue;
    Command c = *m.pending;
    m.pending.reset();
    Execute(m, c);
  }
}

void Bridge::Execute(Module& m, const Command& c) {
  const std::string name = "module " + std::to_string(m.id) + ": ";
  // A new command replaces a pulse's off that is still to come.
  m.pulse_end.reset();
  m.off_owed = false;
  bool on = c.kind == Command::Kind::Pulse || c.on;
  if (!SetPort(m, on)) {
    Unconfirmed(m, c.Text());
    return;
  }
  PublishState(m, on, false);
  log_(name + c.Text() + " confirmed");
  if (c.kind != Command::Kind::Pulse) return;
  auto period = std::chrono::milliseconds(std::llround(c.seconds * 1000));
  std::uint32_t id = m.id;
  std::weak_ptr<bool> alive = alive_;
  m.pulse_end = loop_.Repeat(std::max(period, std::chrono::milliseconds(1)), [this, alive, id] {
    if (!alive.expired()) PulseEnds(id);
  });
}

void Bridge::PulseEnds(std::uint32_t id) {
  Module& m = modules_[id];
  m.pulse_end.reset();
  if (!m.device) {
    m.off_owed = true;
    Error(m, "pulse off", Absent() + "; the off is sent when it returns");
    return;
  }
  if (SetPort(m, false)) {
    PublishState(m, false, false);
    log_("module " + std::to_string(id) + ": pulse ended, off confirmed");
  } else {
    Unconfirmed(m, "pulse off");
  }
}

void Bridge::Unconfirmed(Module& m, const std::string& command) {
  std::string cause = Why(m);
  // Without the module, or with its lock kept by another program, nothing was sent.
  if (m.device && !busy_) {
    // A module may store the value and still give a wrong answer: what it says now is the truth.
    std::optional<status::Step> status = failure_;
    std::optional<bool> on = ReadPort(m, LockWait);
    failure_ = status;  // the error is the switch's
    if (on) {
      PublishState(m, *on, false);
      cause += std::string("; the module reads ") + (*on ? ON : OFF) + " now";
    } else {
      cause += "; its port could not be read either, so its state is not known";
    }
  }
  Error(m, command, cause);
}

void Bridge::Follow(Module& m, std::chrono::milliseconds wait) {
  std::optional<bool> on = ReadPort(m, wait);
  if (on) {
    m.read_failing = false;
    PublishState(m, *on, false);
    return;
  }
  // Busy: whoever holds the lock ends, and is seen then or by the next poll. A failure is said
  // once, not at every poll while it lasts.
  if (busy_ || !m.device || m.read_failing) return;
  m.read_failing = true;
  Error(m, "read", Why(m));
}

void Bridge::PublishState(Module& m, bool on, bool always) {
  if (!always && m.published == on) return;
  broker_.Publish(ModuleTopic(o_, m.id, "state"), on ? ON : OFF, true);
  m.published = on;
}

bool Bridge::SetPort(Module& m, bool on) {
  return Done(Exchange(m, LockWait).SetPort(on ? device::PORT_ON : device::PORT_OFF));
}

std::optional<bool> Bridge::ReadPort(Module& m, std::chrono::milliseconds wait) {
  std::uint8_t port = 0;
  if (!Done(Exchange(m, wait).GetPort(port))) return std::nullopt;
  return port != device::PORT_OFF;
}

std::string Bridge::Why(const Module& m) const {
  return !m.device ? Absent() : busy_ ? Busy() : failure_ ? Cause(*failure_) : "failed";
}

void Bridge::Error(const Module& m, const std::string& command, const std::string& cause) {
  std::optional<std::string> status;
  if (m.device) status = failure_ ? status::Text(*failure_) : std::string();
  log_("module " + std::to_string(m.id) + ": " + command + " failed: " + cause +
       (status ? " (" + *status + ")" : ""));
  broker_.Publish(ModuleTopic(o_, m.id, "error"), ErrorPayload(command, cause, status), false);
}

void Forget(const Options& o, Broker& broker, const std::vector<std::uint32_t>& ids) {
  for (std::uint32_t id : ids)
    for (const std::string& topic : RetainedTopics(o, id)) broker.Publish(topic, "", true);
}

}  // namespace mqtt
