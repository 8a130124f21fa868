// ql502ctl's broker side: ql502ctl hands it a run with --broker, whole. The command line as
// ql502ctl reads it, the connection as ql502-mqtt makes it, then one Remote run; where a signal
// ended it, death by that signal.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ctl/command_line.h"
#include "ctl/remote.h"
#include "mqtt/client.h"
#include "mqtt/options.h"

namespace {

using loop::console::Stream;
using loop::console::WriteLine;
using status::Outcome;

int Exit(const ctl::Result& result) {
  if (!result.cause.empty()) WriteLine(Stream::Error, "ql502ctl: " + result.cause);
  return status::Info(result.outcome).exit;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0, signal = 0;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    const ctl::Writer write = WriteLine;
    ctl::Arguments arguments = ctl::Parse(args);
    if (std::optional<int> exit = ctl::Answered(arguments, write)) return *exit;
    const ctl::Options& o = arguments.options;

    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !*host) std::snprintf(host, sizeof host, "host");
    mqtt::Parsed parsed = mqtt::Load(o.connection, mqtt::DEFAULT_CONFIG, host);
    if (parsed.exit >= 0)
      return Exit(
          {parsed.exit == mqtt::EXIT_CONFIG ? Outcome::Config : Outcome::Usage, parsed.message});
    mqtt::Options connection = parsed.options;
    // Its own client ID, whatever the configuration gives the bridge: the broker would end the
    // bridge's connection for one with the same.
    connection.client_id = "ql502ctl-" + std::string(host) + "-" + std::to_string(getpid());
    const std::string& password = parsed.password;

    loop::console::ConsoleLoop console;
    console.CatchInterrupts();
    // What the library says while connecting (a certificate refused, say) explains a failure.
    std::string said;
    auto log = [&said](const std::string& line) {
      if (line.starts_with("MQTT: ")) said = line.substr(6);
    };
    std::unique_ptr<mqtt::Client> client;
    try {
      client = std::make_unique<mqtt::Client>(connection, password, console, log,
                                              mqtt::Client::Role::Command);
    } catch (const std::runtime_error& e) {
      return Exit({Outcome::Config, e.what()});
    }
    ctl::Remote remote(o, connection, *client, console, write);
    remote.OnDone = [&console] { console.Quit(); };
    client->OnOnline = [&] { remote.Online(client->V5()); };
    client->OnMessage = [&remote](std::string_view topic, std::string_view payload, bool,
                                  const mqtt::V5Reply* properties) {
      remote.Message(topic, payload, properties);
    };
    client->OnRefused = [&remote] {
      remote.Failed(Outcome::Refused, "the broker refused the credentials");
    };
    client->OnFailed = [&](const std::string& why) {
      remote.Failed(Outcome::Unreachable, connection.host + ":" + std::to_string(connection.port) +
                                              ": " + why + (said.empty() ? "" : " (" + said + ")"));
    };
    console.Post([&client] { client->Start(); });
    console.RunUntil(std::nullopt);
    signal = console.Interrupted();
    if (signal) remote.Interrupted();
    client->Stop(std::chrono::seconds(2));
    if (signal) {
      code = 128 + signal;
    } else {
      code = Exit(remote.Done().value_or(ctl::Result{Outcome::Internal, "ended without a result"}));
    }
  } catch (const std::exception& e) {
    WriteLine(Stream::Error, std::string("ql502ctl: ") + e.what());
    return status::Info(Outcome::Internal).exit;
  }
  if (signal) loop::console::DieOf(signal);
  return code;
}
