#include "mqtt/bridge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace mqtt {

namespace {

// Works on UTF-16 units, so "Müller" gives "M?ller" and a character outside the basic plane gives
// two question marks.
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

// What came of a job on a lane, read on the loop once it is done.
struct Bridge::Result {
  bool ok = false;                     // the step was confirmed
  std::optional<status::Step> failed;  // the step that failed
  bool busy = false;                   // the lock stayed with another program all the wait
  std::optional<bool> port;  // what the module reads: the read, or the read after a failed set
  bool read_after = false;   // a read followed a set that was not confirmed
  std::optional<core::Taking> taking;  // the taking's: none for another maker's device

  // Takes what came of the step; true where it was done.
  bool From(const status::Result& result) {
    ok = result.outcome == status::Outcome::Done;
    busy = result.outcome == status::Outcome::Busy;
    failed = ok ? std::nullopt : result.step;
    return ok;
  }
  std::string Cause() const { return busy ? Busy() : failed ? mqtt::Cause(*failed) : "failed"; }
  // The window's text of the step that failed, as the error object carries it.
  std::string Status() const { return failed ? status::Text(*failed) : std::string(); }
};

Bridge::Bridge(const Options& options, loop::EventLoop& loop, hid::DeviceSystem& devices,
               Lanes& lanes, Broker& broker, Log log, std::string version)
    : o_(options),
      loop_(loop),
      lanes_(lanes),
      broker_(broker),
      log_(std::move(log)),
      version_(std::move(version)),
      closes_(loop, [this](const std::string& path) {
        for (auto& [id, m] : modules_)
          if (m.device && m.device->Info().path == path) Follow(m);
      }) {
  for (std::uint32_t id : o_.ids) modules_[id].id = id;
  if (!closes_.Working())
    log_("other programs' switching is seen only by the poll: " + closes_.Why());
  if (o_.poll.count() > 0) {
    std::weak_ptr<bool> alive = alive_;
    poll_ = loop_.Repeat(o_.poll, [this, alive] {
      if (alive.expired()) return;
      // Never waiting for the lock, nor behind another job: a module that another program or
      // its own trouble keeps busy is read next time.
      for (auto& [id, m] : modules_)
        if (m.lane && m.jobs == 0 && m.owed == Owed::None)
          Read(m, std::chrono::milliseconds(0), false);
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

std::vector<std::uint32_t> Bridge::Present() const {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, m] : modules_)
    if (m.device) ids.push_back(id);
  return ids;
}

void Bridge::Arrival(hid::TJvHidDevice* d) {
  if (!device::AcceptedMaker(d->GetVendorName())) return;  // no lane for another maker's device
  std::unique_ptr<Lane> lane;
  try {
    lane = lanes_.Open(d->Info());
  } catch (const std::exception& e) {
    log_(d->Info().path + ": cannot take the module: " + e.what());
    return;
  }
  // Taken as the window takes its module: the family first, then the ID.
  auto r = std::make_shared<Result>();
  lane->Run([r, wait = LockWait](Line& line) { r->taking = line.Exchange(wait).Take(); },
            [this, d, r] { Taken(d, *r); });
  taking_[d] = std::move(lane);
}

void Bridge::Taken(hid::TJvHidDevice* d, const Result& r) {
  auto taking = taking_.find(d);
  std::unique_ptr<Lane> lane = std::move(taking->second);
  taking_.erase(taking);
  const std::string& path = d->Info().path;
  if (!r.taking) return;  // another maker's after all: its lane ends
  const status::Result& taken = r.taking->result;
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
    return;  // the lane closes its node
  }
  Module& m = modules_[id];
  m.id = id;
  m.device = d;
  m.lane = std::move(lane);
  m.jobs = 0;
  m.owed = Owed::None;
  m.manufacturer = Narrow(d->GetVendorName());
  m.read_failing = false;
  log_("module " + std::to_string(m.id) + " (" + path + "): taken");
  // From now on a close of the node is another program's: the bridge keeps its own open.
  std::string why;
  if (closes_.Working() && !closes_.Watch(path, why))
    log_("module " + std::to_string(m.id) + ": other programs' switching is seen only by the " +
         "poll: cannot watch " + path + ": " + why);
  if (!broker_.Connected()) return;  // announced when the broker is reached
  Subscribe(m);
  Announce(m);
}

void Bridge::Removal(hid::TJvHidDevice* d) {
  if (taking_.erase(d)) return;  // gone before it was taken: its lane ends
  for (auto& [id, m] : modules_) {
    if (m.device != d) continue;
    m.device = nullptr;
    m.lane.reset();  // what it was doing ends by itself; nothing more comes of it
    m.jobs = 0;
    m.owed = Owed::None;
    m.pending.reset();  // a command never waits for a module to come back
    if (m.pending_reply)
      Answer(m, *m.pending_reply, "", status::Outcome::NotFound,
             Absent() + ": it was removed before the command ran", std::nullopt, std::nullopt);
    m.pending_reply.reset();
    closes_.Unwatch(d->Info().path);  // before the lane's close
    broker_.Publish(ModuleTopic(o_, id, "availability"), OFFLINE, true);
    log_("module " + std::to_string(id) + ": removed");
    if (std::optional<std::string> text = std::exchange(m.switching, std::nullopt)) {
      // A pulse's on may have reached the module: its off is owed, the safe direction.
      if (m.switching_pulse) m.off_owed = true;
      std::string cause = Absent() + (m.switching_pulse ? "; the off is sent when it returns"
                                                        : "; removed before it was confirmed");
      Error(m, *text, cause, std::nullopt);
      if (m.switching_reply)
        Answer(m, *m.switching_reply, m.answering, status::Outcome::NotFound,
               (m.switching_pulse ? "the load may still be on: " : "") + cause, std::nullopt,
               std::nullopt);
    }
    m.switching_reply.reset();
    return;
  }
}

void Bridge::Subscribe(Module& m) {
  if (m.subscribed) return;
  for (const char* leaf : {"set", "pulse", "get", "request"})
    broker_.Subscribe(ModuleTopic(o_, m.id, leaf));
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
  // Who serves it, for ql502ctl --broker's list: this bridge, also while the module is away.
  broker_.Publish(ModuleTopic(o_, m.id, "bridge"),
                  ServedPayload({o_.client_id, m.device ? m.device->Info().path : ""}), true);
  if (!m.lane) return;
  if (m.off_owed) {
    m.off_owed = false;
    log_("module " + std::to_string(m.id) + ": back; the off of its pulse is sent now");
    Switch(m, false, "pulse off", std::nullopt);
  }
  if (m.jobs == 0)
    Read(m, LockWait, true);
  else
    m.owed = Owed::Announce;  // once what it is doing has ended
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
  // Absent modules are skipped because Announce or Removal has already marked them offline.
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

void Bridge::Message(std::string_view topic, std::string_view payload, bool retained,
                     const V5Reply* asks) {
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
  Received received = ParseRequest(o_, topic, payload, asks);
  std::optional<std::uint32_t> id;
  if (const auto* r = std::get_if<Request>(&received)) id = r->id;
  if (const auto* r = std::get_if<Refusal>(&received)) id = r->id;
  // A module that another bridge serves is that bridge's to answer.
  auto it = id ? modules_.find(*id) : modules_.end();
  if (it == modules_.end()) {
    log_("ignored: a message on " + JsonString(topic) + ", not a topic of a module served here");
    return;
  }
  if (retained) {
    // A retained command was sent at some time before: it must not switch the load now.
    log_("ignored: a retained command on " + JsonString(topic));
    return;
  }
  if (const auto* r = std::get_if<Refusal>(&received)) {
    log_("ignored: " + r->why);
    if (r->reply)
      Answer(it->second, *r->reply, "", status::Outcome::Usage, r->why, std::nullopt, std::nullopt);
    return;
  }
  const Request& request = std::get<Request>(received);
  const std::optional<Command> command = request.command;
  Module& m = it->second;
  if (!m.lane) {
    Execute(m, *command, request.reply);  // answered at once with its error, never kept
    return;
  }
  if (m.pending) Superseded(m, m.pending_reply, m.pending->Text());
  m.pending = command;  // the latest wins
  m.pending_reply = request.reply;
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
  for (auto& [id, m] : modules_) Pump(m);
}

void Bridge::Pump(Module& m) {
  if (!m.lane || m.jobs > 0) return;
  if (m.pending) {
    Command c = *m.pending;
    m.pending.reset();
    Execute(m, c, std::exchange(m.pending_reply, std::nullopt));
    return;
  }
  Owed owed = std::exchange(m.owed, Owed::None);
  if (owed != Owed::None) Read(m, LockWait, owed == Owed::Announce);
}

void Bridge::Execute(Module& m, const Command& c, std::optional<ReplyTo> reply) {
  if (!m.lane) {
    Error(m, c.Text(), Absent(), std::nullopt);
    if (reply)
      Answer(m, *reply, c.Text(), status::Outcome::NotFound, Absent(), std::nullopt, std::nullopt);
    return;
  }
  if (c.kind == Command::Kind::Get) {
    Read(m, LockWait, false, std::move(reply));
    return;
  }
  // A new command replaces a pulse's off that is still to come.
  if (m.pulse_end) Superseded(m, m.pulse_reply, m.pulse_command);
  m.pulse_end.reset();
  m.off_owed = false;
  if (c.kind == Command::Kind::Pulse)
    Switch(m, true, c.Text(), std::chrono::milliseconds(std::llround(c.seconds * 1000)),
           std::move(reply), c.Text());
  else
    Switch(m, c.on, c.Text(), std::nullopt, std::move(reply), c.Text());
}

void Bridge::Switch(Module& m, bool on, const std::string& text,
                    std::optional<std::chrono::milliseconds> pulse, std::optional<ReplyTo> reply,
                    const std::string& answer_as) {
  auto r = std::make_shared<Result>();
  m.switching = text;
  m.switching_reply = std::move(reply);
  m.answering = answer_as;
  m.switching_pulse = pulse || text == "pulse off";
  Hand(
      m,
      [r, on, wait = LockWait](Line& line) {
        if (r->From(line.Exchange(wait).SetPort(on ? device::PORT_ON : device::PORT_OFF))) return;
        // With its lock kept by another program, nothing was sent. A module may store the value
        // and still give a wrong answer: what it says now is the truth.
        if (r->busy) return;
        r->read_after = true;
        std::uint8_t port = 0;
        if (line.Exchange(wait).GetPort(port).outcome == status::Outcome::Done)
          r->port = port != device::PORT_OFF;
      },
      [this, on, text, pulse, r](Module& after) { Switched(after, on, text, pulse, *r); });
}

void Bridge::Switched(Module& m, bool on, const std::string& text,
                      std::optional<std::chrono::milliseconds> pulse, const Result& r) {
  m.switching.reset();
  std::optional<ReplyTo> reply = std::exchange(m.switching_reply, std::nullopt);
  const std::string name = "module " + std::to_string(m.id) + ": ";
  if (!r.ok) {
    std::string cause = r.Cause();
    if (r.port) {
      PublishState(m, *r.port, false);
      cause += std::string("; the module reads ") + (*r.port ? ON : OFF) + " now";
    } else if (r.read_after) {
      cause += "; its port could not be read either, so its state is not known";
    }
    Error(m, text, cause, r.Status());
    if (reply)
      Answer(m, *reply, m.answering, Failed(r),
             (text == "pulse off" ? "the load may still be on: " : "") + cause,
             r.busy ? std::nullopt : std::optional(r.Status()), r.port);
    return;
  }
  PublishState(m, on, false);
  log_(name + text + " confirmed");
  if (!pulse) {
    if (reply)
      Answer(m, *reply, m.answering, status::Outcome::Done, "",
             status::Text(on ? status::Step::LoadOn : status::Step::LoadOff), on);
    return;
  }
  m.pulse_reply = std::move(reply);  // answered once the off is done
  m.pulse_command = m.answering;
  std::uint32_t id = m.id;
  std::weak_ptr<bool> alive = alive_;
  m.pulse_end = loop_.Repeat(std::max(*pulse, std::chrono::milliseconds(1)), [this, alive, id] {
    if (!alive.expired()) PulseEnds(id);
  });
}

void Bridge::PulseEnds(std::uint32_t id) {
  Module& m = modules_[id];
  m.pulse_end.reset();
  std::optional<ReplyTo> reply = std::exchange(m.pulse_reply, std::nullopt);
  if (!m.lane) {
    m.off_owed = true;
    std::string cause = Absent() + "; the off is sent when it returns";
    Error(m, "pulse off", cause, std::nullopt);
    if (reply)
      Answer(m, *reply, m.pulse_command, status::Outcome::NotFound,
             "the load may still be on: " + cause, std::nullopt, std::nullopt);
    return;
  }
  Switch(m, false, "pulse off", std::nullopt, std::move(reply), m.pulse_command);
}

void Bridge::Follow(Module& m) {
  if (!m.lane) return;
  if (m.jobs == 0)
    Read(m, LockWait, false);
  else if (m.owed == Owed::None)
    m.owed = Owed::Follow;  // read once what it is doing has ended
}

void Bridge::Read(Module& m, std::chrono::milliseconds wait, bool announce,
                  std::optional<ReplyTo> reply) {
  auto r = std::make_shared<Result>();
  if (reply) {
    m.switching = "get";  // a command under way: answered not-found if the module goes meanwhile
    m.switching_pulse = false;
    m.switching_reply = std::move(reply);
    m.answering = "get";
  }
  Hand(
      m,
      [r, wait](Line& line) {
        std::uint8_t port = 0;
        if (r->From(line.Exchange(wait).GetPort(port))) r->port = port != device::PORT_OFF;
      },
      [this, r, announce](Module& after) {
        if (after.switching_reply && after.answering == "get") {
          after.switching.reset();
          ReplyTo to = *std::exchange(after.switching_reply, std::nullopt);
          if (r->ok) {
            PublishState(after, *r->port, false);
            Answer(after, to, "get", status::Outcome::Done, "",
                   status::Text(*r->port ? status::Step::LoadOn : status::Step::LoadOff), *r->port);
          } else {
            Error(after, "get", r->Cause(), r->busy ? std::nullopt : std::optional(r->Status()));
            Answer(after, to, "get", Failed(*r), r->Cause(),
                   r->busy ? std::nullopt : std::optional(r->Status()), std::nullopt);
          }
          return;
        }
        if (r->ok) {
          after.read_failing = false;
          PublishState(after, *r->port, announce);
          return;
        }
        if (announce) {
          Error(after, "read", r->Cause(), r->Status());
          return;
        }
        // Busy: whoever holds the lock ends, and is seen then or by the next poll. A failure is
        // said once, not at every poll while it lasts.
        if (r->busy || after.read_failing) return;
        after.read_failing = true;
        Error(after, "read", r->Cause(), r->Status());
      });
}

void Bridge::Hand(Module& m, std::function<void(Line&)> job, std::function<void(Module&)> done) {
  ++m.jobs;
  std::uint32_t id = m.id;
  // The lane is the module's until it is removed, and then nothing it was doing comes back.
  m.lane->Run(std::move(job), [this, id, done = std::move(done)] {
    Module& after = modules_[id];
    --after.jobs;
    done(after);
    Pump(after);
  });
}

status::Outcome Bridge::Failed(const Result& r) {
  if (r.busy) return status::Outcome::Busy;
  status::Outcome outcome = r.failed ? status::Info(*r.failed).outcome : status::Outcome::Done;
  return outcome == status::Outcome::Done ? status::Outcome::NotConfirmed : outcome;
}

void Bridge::Answer(const Module& m, const ReplyTo& to, const std::string& command,
                    status::Outcome outcome, const std::string& cause,
                    std::optional<std::string> status, std::optional<bool> on) {
  mqtt::Answer a;
  a.id = m.id;
  a.command = command;
  a.outcome = outcome;
  a.cause = cause;
  a.status = std::move(status);
  a.on = on;
  a.path = m.device ? m.device->Info().path : "";
  a.bridge = o_.client_id;
  broker_.Publish(to.topic, AnswerPayload(a, to), V5Reply{"", to.correlation.value_or("")});
}

void Bridge::Superseded(const Module& m, std::optional<ReplyTo>& reply,
                        const std::string& command) {
  if (!reply) return;
  Answer(m, *reply, command, status::Outcome::Superseded,
         "a later command for the module replaced this one", std::nullopt, std::nullopt);
  reply.reset();
}

void Bridge::PublishState(Module& m, bool on, bool always) {
  if (!always && m.published == on) return;
  broker_.Publish(ModuleTopic(o_, m.id, "state"), on ? ON : OFF, true);
  m.published = on;
}

void Bridge::Error(const Module& m, const std::string& command, const std::string& cause,
                   std::optional<std::string> status) {
  log_("module " + std::to_string(m.id) + ": " + command + " failed: " + cause +
       (status ? " (" + *status + ")" : ""));
  broker_.Publish(ModuleTopic(o_, m.id, "error"),
                  ErrorPayload(command, cause,
                               status ? std::optional<std::string_view>(*status) : std::nullopt),
                  false);
}

void Forget(const Options& o, Broker& broker, const std::vector<std::uint32_t>& ids) {
  for (std::uint32_t id : ids)
    for (const std::string& topic : RetainedTopics(o, id)) broker.Publish(topic, "", true);
}

}  // namespace mqtt
