// ql502-mqtt, the MQTT bridge (Linux): every accepted module on one broker, each by its ID. This
// folder adds only the broker side: configuration (options.h), topics and payloads (topics.h),
// the libmosquitto connection with its reconnection (client.h), the log (log.h) and, here, the
// bridge between the modules and the broker. The modules are reached through the same HID layer
// (hid/, the controller's hot-plug events) and the same exchange and answer checks as the window
// (core/exchange.h), each module's exchanges on a lane of its own (lanes.h) so that one module's
// trouble delays no other; what another program did to a module is seen from its node's closes
// (closes.h) and a poll. Depends on core/, device/, hid/, loop/ (the event loop) and os/;
// client.cpp on libmosquitto and on OpenSSL (to load the TLS files once up front).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/exchange.h"
#include "device/status.h"
#include "hid/hid.h"
#include "loop/loop.h"
#include "mqtt/closes.h"
#include "mqtt/lanes.h"
#include "mqtt/options.h"
#include "mqtt/requests.h"
#include "mqtt/topics.h"

namespace mqtt {

using Log = std::function<void(const std::string& line)>;

// What the bridge needs of the broker connection.
class Broker {
 public:
  virtual ~Broker() = default;
  // Both do nothing while the connection is down: all is published afresh on reconnection.
  virtual void Publish(const std::string& topic, const std::string& payload, bool retain) = 0;
  // Not retained, with MQTT 5 properties: a Response Topic where `with.topic` is not empty, and
  // the Correlation Data. A 3.1.1 connection sends it without them.
  virtual void Publish(const std::string& topic, const std::string& payload,
                       const V5Reply& with) = 0;
  virtual void Subscribe(const std::string& topic) = 0;
  virtual bool Connected() const = 0;
};

class Bridge {
 public:
  // `lanes` runs each module's exchanges apart from the loop (ThreadLanes in the program).
  Bridge(const Options& options, loop::EventLoop& loop, hid::DeviceSystem& devices, Lanes& lanes,
         Broker& broker, Log log, std::string version);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The broker has accepted the connection: status, subscriptions, and for every module its
  // availability, discovery and a state read from it afresh. The retained discovery documents
  // of modules this bridge announced in an earlier run come back over the subscription, and each
  // that it does not hold now is made offline.
  void Online();
  // A message on a subscribed topic. Commands go to their module, the latest one per module
  // winning where several wait; a command for a module that is absent is answered with an error
  // and forgotten. Home Assistant's "online" announces every module again.
  // A command that asks for an answer (`asks`: its MQTT 5 Response Topic; or a JSON request on
  // P/ID/request) gets exactly one: what came of it, or "superseded" where a later command for
  // the module replaced it before it ran.
  void Message(std::string_view topic, std::string_view payload, bool retained,
               const V5Reply* asks = nullptr);
  // Before a clean disconnection: every module's availability and the bridge's status offline.
  void Offline();

  // How long an exchange waits while another program exchanges with the module: as long as
  // ql502ctl waits by default; a poll does not wait at all.
  std::chrono::milliseconds LockWait = std::chrono::seconds(5);

  // The IDs served now, ascending.
  std::vector<std::uint32_t> Present() const;

 private:
  // A read of the module's port that is due once its lane is free.
  enum class Owed { None, Follow, Announce };
  struct Module {
    std::uint32_t id = 0;
    // The controller's object while the module is taken: its identity and node. The bridge
    // exchanges through its lane's own object, never through this one.
    hid::TJvHidDevice* device = nullptr;
    std::unique_ptr<Lane> lane;  // while taken
    int jobs = 0;                // handed to the lane and not yet done
    // The switch under way on the lane, and whether it is a pulse's on or off.
    std::optional<std::string> switching;
    bool switching_pulse = false;
    std::string manufacturer;
    std::optional<Command> pending;          // the latest command, waiting for the lane
    std::optional<ReplyTo> pending_reply;    // where the pending command is answered
    std::optional<ReplyTo> switching_reply;  // where the switch or get under way is answered
    std::string answering;                   // the command that answer names
    std::optional<ReplyTo> pulse_reply;      // a pulse's, answered when its off is done
    std::string pulse_command;               // that pulse, as its answer names it
    Owed owed = Owed::None;                  // a read that waits for the lane
    std::unique_ptr<loop::Watch> pulse_end;  // the off of a pulse, while one is due
    bool off_owed = false;                   // a pulse's off fell due while the module was absent
    bool subscribed = false;
    std::optional<bool> published;  // the state last published in this connection: on or off
    bool read_failing = false;      // the last read to follow the module failed, and said so
  };
  struct Result;  // what came of a job on a lane

  void Arrival(hid::TJvHidDevice* device);
  void Taken(hid::TJvHidDevice* device, const Result& r);
  void Removal(hid::TJvHidDevice* device);
  void Announce(Module& m);  // availability, discovery, fresh state
  void Subscribe(Module& m);
  void Run();  // the commands that wait, each handed to its module's lane
  // What a module's lane does next once it is free: the command waiting, else a read owed.
  void Pump(Module& m);
  // The command path: every set and pulse, and a pulse's off, goes through here.
  void Execute(Module& m, const Command& c, std::optional<ReplyTo> reply);
  // `reply`: where what comes of it is answered, naming `answer_as`.
  void Switch(Module& m, bool on, const std::string& text,
              std::optional<std::chrono::milliseconds> pulse, std::optional<ReplyTo> reply = {},
              const std::string& answer_as = "");
  void Switched(Module& m, bool on, const std::string& text,
                std::optional<std::chrono::milliseconds> pulse, const Result& r);
  void PulseEnds(std::uint32_t id);
  // The module may have been switched by another program: its port is read now where its lane
  // is free, else once it is; a change is published.
  void Follow(Module& m);
  // A read of the port on the lane. `wait` is how long it waits for the lock: none for a poll.
  void Read(Module& m, std::chrono::milliseconds wait, bool announce,
            std::optional<ReplyTo> reply = {});
  // Hands a job to the module's lane; `done` runs on the loop with the module, then Pump.
  void Hand(Module& m, std::function<void(Line&)> job, std::function<void(Module&)> done);
  // An answer, in the vocabulary of outcomes. `status`: the window's text, where an exchange ran.
  void Answer(const Module& m, const ReplyTo& to, const std::string& command,
              status::Outcome outcome, const std::string& cause, std::optional<std::string> status,
              std::optional<bool> on);
  // What a job that failed comes to as an outcome.
  static status::Outcome Failed(const Result& r);
  // A command that wanted an answer and will not run, or a pulse whose off will not: a later
  // command for the module replaced it.
  void Superseded(const Module& m, std::optional<ReplyTo>& reply, const std::string& command);
  void Ghost(std::uint32_t id);  // announced by an earlier run and not held now
  void PublishState(Module& m, bool on, bool always);
  // The error object; `status` is the window's text of the step that failed, none where no
  // exchange was tried.
  void Error(const Module& m, const std::string& command, const std::string& cause,
             std::optional<std::string> status);

  const Options& o_;
  loop::EventLoop& loop_;
  Lanes& lanes_;
  Broker& broker_;
  Log log_;
  std::string version_;
  std::map<std::uint32_t, Module> modules_;  // every ID served in this run, or named by --id
  // Modules being taken: their family and ID asked on their lane.
  std::map<hid::TJvHidDevice*, std::unique_ptr<Lane>> taking_;
  bool run_posted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  NodeCloses closes_;
  std::unique_ptr<loop::Watch> poll_;
  std::unique_ptr<hid::DeviceController> controller_;
};

// Clears every retained topic of these modules (their own and their discovery documents), so
// that no ghost of a module that is gone for good is left on the broker.
void Forget(const Options& o, Broker& broker, const std::vector<std::uint32_t>& ids);

// The English cause of a step of the exchange that failed, from the vocabulary of outcomes.
std::string Cause(status::Step failed);
// The cause of a command for a module that is not there, and of one whose module another program
// kept busy.
std::string Absent();
std::string Busy();

}  // namespace mqtt
