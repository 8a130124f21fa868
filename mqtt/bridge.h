// ql502-mqtt, the MQTT bridge (Linux): every accepted module on one broker, each by its ID. This
// folder adds only the broker side: configuration (options.h), topics and payloads (topics.h),
// the libmosquitto connection with its reconnection (client.h), the log (log.h) and, here, the
// bridge between the modules and the broker. The modules are reached through the same HID layer
// (hid/, the controller's hot-plug events) and the same exchange and answer checks as the window
// (core/exchange.h); what another program did to a module is seen from its node's closes
// (closes.h) and a poll. Depends on core/, device/, hid/ and loop/ (the event loop); client.cpp on
// libmosquitto and on OpenSSL (to load the TLS files once up front).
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
#include "mqtt/options.h"
#include "mqtt/topics.h"

namespace mqtt {

using Log = std::function<void(const std::string& line)>;

// What the bridge needs of the broker connection.
class Broker {
 public:
  virtual ~Broker() = default;
  // Both do nothing while the connection is down: all is published afresh on reconnection.
  virtual void Publish(const std::string& topic, const std::string& payload, bool retain) = 0;
  virtual void Subscribe(const std::string& topic) = 0;
  virtual bool Connected() const = 0;
};

class Bridge {
 public:
  Bridge(const Options& options, loop::EventLoop& loop, hid::DeviceSystem& devices, Broker& broker,
         Log log, std::string version);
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
  void Message(std::string_view topic, std::string_view payload, bool retained);
  // Before a clean disconnection: every module's availability and the bridge's status offline.
  void Offline();

  // How long a command waits while another program exchanges with the module: the bridge serves
  // every module from one thread, so it waits less than the window does.
  std::chrono::milliseconds LockWait = std::chrono::seconds(5);

  // The IDs served now, ascending.
  std::vector<std::uint32_t> Present() const;

 private:
  struct Module {
    std::uint32_t id = 0;
    hid::TJvHidDevice* device = nullptr;  // null while absent
    std::string manufacturer;
    device::TReport in{}, out{};
    std::optional<Command> pending;
    std::unique_ptr<loop::Watch> pulse_end;  // the off of a pulse, while one is due
    bool off_owed = false;                   // a pulse's off fell due while the module was absent
    bool subscribed = false;
    std::optional<bool> published;  // the state last published in this connection: on or off
    bool read_failing = false;      // the last read to follow the module failed, and said so
  };

  void Arrival(hid::TJvHidDevice* device);
  void Removal(hid::TJvHidDevice* device);
  void Announce(Module& m);  // availability, discovery, fresh state
  void Subscribe(Module& m);
  void Run();  // the commands that wait, one module after another
  void Execute(Module& m, const Command& c);
  void PulseEnds(std::uint32_t id);
  // The module may have been switched by another program: its port is read, and a change
  // published. `wait` is how long the read waits for the lock: none where it is only a poll.
  void Follow(Module& m, std::chrono::milliseconds wait);
  // A switch that failed: the error, with what the module says of its port now where it was sent.
  void Unconfirmed(Module& m, const std::string& command);
  void Ghost(std::uint32_t id);  // announced by an earlier run and not held now
  void PublishState(Module& m, bool on, bool always);
  // The exchange steps on a module; the step that failed in failure_ where one failed.
  bool SetPort(Module& m, bool on);
  std::optional<bool> ReadPort(Module& m, std::chrono::milliseconds wait);
  std::string Why(const Module& m) const;  // the cause of the step that just failed
  // The error object; the status text is the last failure's, or none for an absent module.
  void Error(const Module& m, const std::string& command, const std::string& cause);
  core::Exchange Exchange(Module& m, std::chrono::milliseconds wait);
  // Keeps what came of a step on a module; whether it was done.
  bool Done(const status::Result& result);

  const Options& o_;
  loop::EventLoop& loop_;
  Broker& broker_;
  Log log_;
  std::string version_;
  std::optional<status::Step> failure_;            // the step of the exchange that failed last
  bool busy_ = false;                              // the last command found the exchange lock taken
  core::Progress progress_ = [](status::Step) {};  // the command's failure tells all
  std::map<std::uint32_t, Module> modules_;        // every ID served in this run, or named by --id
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
