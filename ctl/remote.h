// ql502ctl over a broker (--broker): the same commands, results, cause lines and exit codes as
// beside the module, for the modules that ql502-mqtt bridges serve on that broker. What is online
// and who serves it comes from the retained topics, read whole in one look; a command is one
// request that wants one answer (mqtt/requests.h), its own. Built into the broker side, a program
// of its own that ql502ctl hands a --broker run to, so a run without --broker loads no MQTT
// library. Depends on ctl/command_line.h, mqtt/ (the connection, topics, requests) and the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctl/command_line.h"
#include "loop/loop.h"
#include "mqtt/bridge.h"
#include "mqtt/options.h"
#include "mqtt/requests.h"

namespace ctl {

// How long a command waits for its answer unless --timeout says otherwise: longer than the
// bridge's longest exchange with a module that hangs, with another program's lock waited for.
inline constexpr double kAnswerWait = 60;

class Remote {
 public:
  // `connection` gives the prefix and this run's own client ID.
  Remote(const Options& options, const mqtt::Options& connection, mqtt::Broker& broker,
         loop::EventLoop& loop, const Writer& write);
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // The broker accepted the connection; `v5`: it speaks MQTT 5 (else 3.1.1).
  void Online(bool v5);
  // Retained or not, alike: what the broker keeps is the state of things.
  void Message(std::string_view topic, std::string_view payload, const mqtt::V5Reply* properties);
  // The connection could not be made or was lost (Unreachable), or the broker refused the
  // credentials (Refused).
  void Failed(status::Outcome outcome, const std::string& cause);
  // Interrupted: a pulse in flight is switched off as it is beside the module.
  void Interrupted();

  // What came of the run, once it is over.
  const std::optional<Result>& Done() const { return done_; }
  std::function<void()> OnDone;

  // The topics of this run's own: its answers (MQTT 5) and the mark that ends the first look.
  std::string AnswerTopic() const;
  std::string SyncTopic() const;

 private:
  struct Seen {
    std::optional<bool> available;  // from P/ID/availability
    std::string bridge, path;       // from P/ID/bridge, where a bridge published it
  };

  bool Online(const Seen& s) const;
  void Decide();
  void Send(std::uint32_t id);
  void Answered(const mqtt::Answer& answer);
  void Finish(Result result);
  void Print(const std::string& line);
  void Watched(std::uint32_t id, const Seen& before);
  void List();

  Options o_;
  const mqtt::Options& c_;
  mqtt::Broker& broker_;
  loop::EventLoop& loop_;
  const Writer& write_;
  bool v5_ = true;
  bool synced_ = false;
  std::map<std::uint32_t, Seen> modules_;
  std::map<std::string, bool> bridges_;  // by client ID: its status online
  std::optional<std::uint32_t> target_;  // the module asked, once the request is sent
  std::string correlation_;              // of the request sent (MQTT 5)
  std::string transaction_;              // of the request sent (3.1.1), as JSON
  std::uint64_t events_ = 0;
  std::optional<Result> done_;
  std::unique_ptr<loop::Watch> wait_, answer_wait_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ctl
