/*
 * Runs one command against modules reached through an MQTT broker, as a state machine driven by
 * callbacks. Online subscribes and publishes a mark to itself; until that mark returns, Message
 * only collects availability and bridge data in the two maps. From then on Decide runs after each
 * relevant change: it lists, reports an ID, keeps waiting, fails, or picks the one online module
 * and has Send publish the request. The matching answer goes through Answered to Finish, which
 * stores the first result and calls OnDone. Timers for the wait and the answer also end in Finish.
 */
#include "ctl/remote.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace ctl {

namespace {

using loop::console::Stream;
using status::Outcome;

// Rounds to whole milliseconds but never below one, so a tiny span does not become a zero
// interval: 1.5 gives 1500 ms, 0.0004 rounds to 0 and becomes 1 ms.
std::chrono::milliseconds Span(double seconds) {
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

// Four random values give eight hex digits each, lowest four bits first, so the result always has
// 32 characters. Send puts it in the token that tells this request's answer from others.
std::string RandomHex() {
  std::random_device random;
  std::string hex;
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    unsigned value = random();
    for (int k = 0; k < 8; ++k, value >>= 4) hex += kHex[value & 0xF];
  }
  return hex;
}

// Read and IsOn both fall to the default and become a Get; they differ only in how Answered
// presents the state.
mqtt::Command Asked(const Options& o) {
  mqtt::Command c;
  switch (o.command) {
    case Command::On:
    case Command::Off:
      c.kind = mqtt::Command::Kind::Set;
      c.on = o.command == Command::On;
      break;
    case Command::Pulse:
      c.kind = mqtt::Command::Kind::Pulse;
      c.seconds = o.seconds;
      break;
    default:
      c.kind = mqtt::Command::Kind::Get;
      break;
  }
  return c;
}

}  // namespace

// The options are copied, because the end of a wait clears o_.wait. The connection, broker, loop
// and writer are kept as references and must outlive this object.
Remote::Remote(const Options& options, const mqtt::Options& connection, mqtt::Broker& broker,
               loop::EventLoop& loop, const Writer& write)
    : o_(options), c_(connection), broker_(broker), loop_(loop), write_(write) {}

Remote::~Remote() {
  *alive_ = false;
}

std::string Remote::AnswerTopic() const {
  return c_.prefix + "/ctl/" + c_.client_id + "/answer";
}

std::string Remote::SyncTopic() const {
  return c_.prefix + "/ctl/" + c_.client_id + "/sync";
}

// The first call subscribes and sends the mark. A later call, once the mark has come back,
// subscribes to nothing: with a request outstanding it ends the run, otherwise it just returns.
void Remote::Online(bool v5) {
  if (done_) return;
  v5_ = v5;
  if (synced_) {
    // A connection made again while waiting: the answer may have been lost with the old one.
    if (target_)
      Finish({Outcome::Unreachable,
              "the connection to the broker was lost before "
              "the answer"});
    return;
  }
  broker_.Subscribe(c_.prefix + "/+/availability");
  broker_.Subscribe(c_.prefix + "/+/bridge");
  broker_.Subscribe(c_.prefix + "/bridge/+/status");
  if (v5_)
    broker_.Subscribe(AnswerTopic());
  else
    broker_.Subscribe(c_.prefix + "/+/response");
  // The broker sends what it keeps on a subscription before it handles what comes after it on
  // the same connection: once this mark comes back, every retained topic has come.
  broker_.Subscribe(SyncTopic());
  broker_.Publish(SyncTopic(), "", false);
}

// A module with no known availability is not online. One that says it is available counts as
// online if its bridge is unnamed or has sent no status yet; only a bridge known to be offline
// overrules it.
bool Remote::Online(const Seen& s) const {
  if (s.available != true) return false;
  auto bridge = bridges_.find(s.bridge);
  // A bridge that went away without a word leaves its modules' availability behind: its last
  // will says it is offline.
  return s.bridge.empty() || bridge == bridges_.end() || bridge->second;
}

void Remote::Message(std::string_view topic, std::string_view payload,
                     const mqtt::V5Reply* properties) {
  if (done_) return;
  if (topic == SyncTopic()) {
    if (synced_) return;
    synced_ = true;
    // The wait starts only after the first look is complete, so time spent connecting does not
    // count against it. List and Watch have no use for it.
    if (o_.wait && o_.command != Command::List && o_.command != Command::Watch) {
      std::weak_ptr<bool> alive = alive_;
      wait_ = loop_.Repeat(Span(*o_.wait), [this, alive] {
        if (alive.expired() || target_) return;
        wait_.reset();
        // With o_.wait cleared, Decide no longer returns to wait when nothing is online but
        // finishes with NotFound and its cause.
        o_.wait.reset();
        Decide();
      });
    }
    if (o_.command == Command::Watch) {
      // Modules already online at the start are announced as attached, by comparing each with an
      // empty Seen, which is never online.
      for (const auto& [id, seen] : modules_)
        if (Online(seen)) Watched(id, Seen{});
      if (o_.timeout) {
        std::weak_ptr<bool> alive = alive_;
        wait_ = loop_.Repeat(Span(*o_.timeout), [this, alive] {
          if (!alive.expired()) Finish({});
        });
      }
    }
    Decide();
    return;
  }
  if (topic == AnswerTopic()) {
    // An answer without the correlation of the request just sent belongs to something else and is
    // dropped. One that cannot be parsed is dropped too, leaving the time limit to end the run.
    if (!target_ || !properties || properties->correlation != correlation_) return;
    std::string why;
    if (std::optional<mqtt::ReadAnswer> read = mqtt::ParseAnswer(payload, why))
      Answered(read->answer);
    return;
  }
  std::string head = c_.prefix + "/bridge/";
  if (topic.starts_with(head) && topic.ends_with("/status")) {
    // The 7 is the length of "/status". With the prefix P, "P/bridge/b1/status" has 18 characters
    // and the head 9, so 18 - 9 - 7 = 2 characters remain: "b1".
    std::string bridge(topic.substr(head.size(), topic.size() - head.size() - 7));
    std::vector<std::pair<std::uint32_t, Seen>> before;
    for (const auto& [id, seen] : modules_)
      if (seen.bridge == bridge) before.emplace_back(id, seen);
    std::vector<bool> was;
    for (const auto& [id, seen] : before) was.push_back(Online(seen));
    // Any payload other than the online one, an empty one included, marks the bridge as offline.
    bridges_[bridge] = payload == mqtt::ONLINE;
    for (std::size_t i = 0; i < before.size(); ++i)
      if (synced_ && was[i] != Online(modules_[before[i].first]))
        Watched(before[i].first, before[i].second);
    if (synced_) Decide();
    return;
  }
  std::optional<mqtt::ModuleLeaf> of = mqtt::ModuleTopicOf(c_, topic);
  if (!of) return;
  if (of->leaf == "response") {
    // Without MQTT 5 the answers to all clients arrive on the module's shared response topic, so
    // only the transaction inside the payload shows which is ours.
    if (!target_ || v5_) return;
    std::string why;
    std::optional<mqtt::ReadAnswer> read = mqtt::ParseAnswer(payload, why);
    if (read && read->transaction == transaction_) Answered(read->answer);
    return;
  }
  Seen& seen = modules_[of->id];
  // Copied before the update, since seen refers to the stored entry and the old state is needed
  // for the comparison below.
  Seen before = seen;
  if (of->leaf == "availability") {
    if (payload == mqtt::ONLINE || payload == mqtt::OFFLINE)
      seen.available = payload == mqtt::ONLINE;
    else if (payload.empty())
      seen.available.reset();  // the retained availability cleared: no module any more
  } else if (of->leaf == "bridge") {
    std::optional<mqtt::Served> served = mqtt::ParseServed(payload);
    // A payload that does not parse clears both fields, after which the module's own availability
    // alone decides whether it is online.
    seen.bridge = served ? served->bridge : "";
    seen.path = served ? served->path : "";
  } else {
    return;
  }
  if (!synced_) return;
  if (Online(before) != Online(seen)) Watched(of->id, before);
  Decide();
}

void Remote::Watched(std::uint32_t id, const Seen& before) {
  if (o_.command != Command::Watch || done_) return;
  if (o_.id && *o_.id != id) return;
  const Seen& now = modules_[id];
  bool online = Online(now);
  if (online == Online(before)) return;
  const char* what = online ? "attached" : "removed";
  // On removal the bridge topic may already have been cleared, so the path known before the change
  // stands in for an empty one.
  const std::string& path = online ? now.path : !now.path.empty() ? now.path : before.path;
  if (o_.json)
    Print("{\"event\":\"" + std::string(what) + "\",\"id\":" + std::to_string(id) +
          ",\"path\":" + mqtt::JsonString(path) +
          ",\"bridge\":" + mqtt::JsonString(now.bridge.empty() ? before.bridge : now.bridge) + "}");
  else
    Print(std::string(what) + " " + std::to_string(id));
  ++events_;
  if (o_.count && events_ >= *o_.count) Finish({});
}

// Offline modules are listed as well; only those without a known availability are left out. With
// --json an empty array is printed even when the result is NotFound.
void Remote::List() {
  std::string json;
  int count = 0;
  for (const auto& [id, seen] : modules_) {
    if (!seen.available || (o_.id && *o_.id != id)) continue;
    ++count;
    bool online = Online(seen);
    std::string bridge = seen.bridge.empty() ? "-" : seen.bridge;
    if (o_.json)
      json += std::string(json.empty() ? "" : ",") + "{\"id\":" + std::to_string(id) +
              ",\"bridge\":" + mqtt::JsonString(seen.bridge) +
              ",\"path\":" + mqtt::JsonString(seen.path) +
              ",\"online\":" + (online ? "true" : "false") + "}";
    else
      Print(std::to_string(id) + "\t" + bridge + "\t" + (online ? "online" : "offline"));
  }
  if (o_.json) Print("[" + json + "]");
  if (count == 0)
    Finish({Outcome::NotFound,
            std::string(status::Info(Outcome::NotFound).meaning) + " on the broker"});
  else
    Finish({});
}

// Safe to call after every change: it does nothing before the first look is complete, once a
// request is out, or after the end. More than one online match is a usage error at once, even
// during a wait, so no module is picked by chance.
void Remote::Decide() {
  if (done_ || !synced_ || target_) return;
  if (o_.command == Command::List) return List();
  if (o_.command == Command::Watch) return;
  std::vector<std::uint32_t> online;
  for (const auto& [id, seen] : modules_)
    if (Online(seen) && (!o_.id || *o_.id == id)) online.push_back(id);
  if (online.size() > 1) {
    std::string ids;
    for (std::uint32_t id : online) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    return Finish({Outcome::Usage, std::to_string(online.size()) + " modules are online (" + ids +
                                       "): --id chooses one"});
  }
  if (online.empty()) {
    if (o_.wait) return;  // until one comes online, or the wait ends
    std::string cause = o_.id ? "no module " + std::to_string(*o_.id) + " online on the broker"
                              : "no module online on the broker";
    // The contains test comes first because operator[] would add an entry for an ID never seen.
    if (o_.id && modules_.contains(*o_.id) && !modules_[*o_.id].bridge.empty())
      cause += " (served by " + modules_[*o_.id].bridge + ")";
    return Finish({Outcome::NotFound, cause});
  }
  std::uint32_t id = online[0];
  wait_.reset();
  // The ID and path are already known from the topics, so this command ends without sending a
  // request.
  if (o_.command == Command::Id) {
    Print(o_.json ? "{\"id\":" + std::to_string(id) +
                        ",\"path\":" + mqtt::JsonString(modules_[id].path) + "}"
                  : std::to_string(id));
    return Finish({});
  }
  Send(id);
}

void Remote::Send(std::uint32_t id) {
  // Set before publishing: from here on Decide does nothing more, and Message starts to accept
  // answers.
  target_ = id;
  mqtt::Command c = Asked(o_);
  std::string token = c_.client_id + "-" + RandomHex();
  if (v5_) {
    correlation_ = token;
    const char* leaf = c.kind == mqtt::Command::Kind::Set     ? "set"
                       : c.kind == mqtt::Command::Kind::Pulse ? "pulse"
                                                              : "get";
    std::string payload = c.kind == mqtt::Command::Kind::Set     ? (c.on ? mqtt::ON : mqtt::OFF)
                          : c.kind == mqtt::Command::Kind::Pulse ? c.Text().substr(6)
                                                                 : "";
    broker_.Publish(mqtt::ModuleTopic(c_, id, leaf), payload, mqtt::V5Reply{AnswerTopic(), token});
  } else {
    // Kept in JSON form, quotes included, because Message compares it with the transaction as read
    // from the answer.
    transaction_ = mqtt::JsonString(token);
    broker_.Publish(mqtt::ModuleTopic(c_, id, "request"), mqtt::RequestPayload(c, token), false);
  }
  // A pulse adds its own length to the limit, leaving room for an answer that comes only after it
  // ends: 5 seconds without --timeout make 60 + 5 = 65.
  double wait = o_.timeout.value_or(kAnswerWait) + (o_.command == Command::Pulse ? o_.seconds : 0);
  std::weak_ptr<bool> alive = alive_;
  answer_wait_ = loop_.Repeat(Span(wait), [this, alive, id, wait] {
    if (alive.expired()) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g s", wait);
    Finish({Outcome::NoAnswer,
            "no answer from the bridge of module " + std::to_string(id) + " within " + seconds});
  });
}

// The status text goes to standard error before the outcome is looked at, so a failure shows it
// too. On, Off and Pulse need no more than Done, while Read and IsOn also need a state in the
// answer.
void Remote::Answered(const mqtt::Answer& a) {
  if (a.status && !o_.quiet) write_(Stream::Error, *a.status);
  if (a.outcome != Outcome::Done) return Finish({a.outcome, a.cause});
  switch (o_.command) {
    case Command::Read:
      if (!a.on) return Finish({Outcome::Internal, "the bridge's answer gave no state"});
      Print(o_.json ? "{\"id\":" + std::to_string(a.id) + ",\"path\":" + mqtt::JsonString(a.path) +
                          ",\"state\":\"" + (*a.on ? "on" : "off") + "\"}"
            : *a.on ? "on"
                    : "off");
      return Finish({});
    case Command::IsOn:
      if (!a.on) return Finish({Outcome::Internal, "the bridge's answer gave no state"});
      return Finish(*a.on ? Result{} : Result{Outcome::Off, ""});
    default:
      return Finish({});
  }
}

void Remote::Failed(Outcome outcome, const std::string& cause) {
  if (!done_) Finish({outcome, cause});
}

// This does not end the run: the wait for the pulse's answer, or for its time limit, goes on.
void Remote::Interrupted() {
  // Beside the module a pulse switches off when interrupted; here the off is one more command,
  // which replaces the pulse at its bridge.
  if (target_ && !done_ && o_.command == Command::Pulse)
    broker_.Publish(mqtt::ModuleTopic(c_, *target_, "set"), mqtt::OFF, false);
}

// The first result stands and later calls change nothing, so a failed Print inside List is not
// overwritten by the Finish that follows. OnDone comes last, when Done() already holds the result
// and both timers are gone.
void Remote::Finish(Result result) {
  if (done_) return;
  answer_wait_.reset();
  wait_.reset();
  done_ = std::move(result);
  if (OnDone) OnDone();
}

void Remote::Print(const std::string& line) {
  // Cleared so that an error left by an earlier call is not reported as the cause; if the writer
  // sets none, the message goes without one.
  errno = 0;
  if (write_(Stream::Output, line)) return;
  int error = errno;
  Finish({Outcome::OutputFailed, std::string("cannot write to standard output") +
                                     (error ? std::string(": ") + std::strerror(error) : "")});
}

}  // namespace ctl
