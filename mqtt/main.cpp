// ql502-mqtt: the configuration, then the bridge over the system's HID devices and the broker,
// until SIGINT or SIGTERM; SIGHUP reads the configuration again.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "hid/hidapi/hidapi_system.h"
#include "loop/console/console.h"
#include "mqtt/bridge.h"
#include "mqtt/client.h"
#include "mqtt/log.h"
#include "mqtt/options.h"

namespace {

// --forget: connects as a client of its own, clears the modules' retained topics and ends.
int ForgetModules(const mqtt::Options& options, const std::string& password, const mqtt::Log& log) {
  mqtt::Options o = options;
  o.client_id += "-forget";  // the running bridge's own ID would take its connection over
  loop::console::ConsoleLoop console;
  console.CatchInterrupts();
  std::unique_ptr<mqtt::Client> client;
  try {
    client = std::make_unique<mqtt::Client>(o, password, console, log);
  } catch (const std::runtime_error& e) {
    log(e.what());
    return mqtt::EXIT_CONFIG;
  }
  int exit = -1;
  client->OnOnline = [&] {
    mqtt::Forget(o, *client, o.forget);
    for (std::uint32_t id : o.forget) log("module " + std::to_string(id) + ": forgotten");
    exit = mqtt::EXIT_OK;
  };
  client->OnRefused = [&exit] { exit = mqtt::EXIT_CREDENTIALS; };
  console.Post([&client] { client->Start(); });
  // One attempt, as a command of the command line makes: a failed one has made the delay grow.
  auto first = client->NextDelay();
  while (exit < 0 && !console.Interrupted() && client->NextDelay() == first)
    console.RunUntil(loop::console::ConsoleLoop::Clock::now() + std::chrono::milliseconds(100));
  if (exit == mqtt::EXIT_OK) client->Stop(std::chrono::seconds(2));
  if (exit >= 0) return exit;
  log("the broker was not reached: nothing is cleared");
  return mqtt::EXIT_UNAVAILABLE;
}

// The flush is part of the test because stdout is buffered: a full disk or closed pipe may show
// only when the bytes are really written.
bool WriteOut(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

// What one configuration runs: its options, the broker connection and the bridge over it.
struct Running {
  std::unique_ptr<mqtt::Options> options;
  std::unique_ptr<mqtt::Client> client;
  std::unique_ptr<mqtt::Bridge> bridge;
};

}  // namespace

int main(int argc, char** argv) {
  const bool stamped = !mqtt::JournalTakesStderr(std::getenv("JOURNAL_STREAM"));
  auto log = [stamped](const std::string& line) { mqtt::WriteLog(line, stamped); };
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !*host) std::snprintf(host, sizeof host, "host");
    mqtt::Parsed loaded = mqtt::Load(args, mqtt::DEFAULT_CONFIG, host);
    if (loaded.exit >= 0) {
      log(loaded.message + (loaded.exit == mqtt::EXIT_USAGE ? " (see --help)" : ""));
      return loaded.exit;
    }
    if (loaded.options.help || loaded.options.version) {
      if (WriteOut(loaded.options.help ? mqtt::Help() : "ql502-mqtt " QL502_VERSION "\n"))
        return mqtt::EXIT_OK;
      log("cannot write to standard output");
      return mqtt::EXIT_OUTPUT;
    }
    if (!loaded.options.forget.empty()) return ForgetModules(loaded.options, loaded.password, log);

    loop::console::ConsoleLoop console;
    console.CatchInterrupts();
    hid::HidapiSystem devices;
    mqtt::ThreadLanes lanes(console, devices);
    int exit = mqtt::EXIT_OK;
    // A client for the options: a fault in its TLS files is a fault of the configuration.
    auto connect = [&](const mqtt::Options& o, const std::string& password,
                       std::string& error) -> std::unique_ptr<mqtt::Client> {
      try {
        auto client = std::make_unique<mqtt::Client>(o, password, console, log);
        client->OnRefused = [&] {
          exit = mqtt::EXIT_CREDENTIALS;
          console.Quit();
        };
        return client;
      } catch (const std::runtime_error& e) {
        error = e.what();
        return nullptr;
      }
    };
    auto start = [&](Running& r) {
      r.bridge = std::make_unique<mqtt::Bridge>(*r.options, console, devices, lanes, *r.client, log,
                                                QL502_VERSION);
      mqtt::Bridge& bridge = *r.bridge;
      r.client->OnOnline = [&bridge] { bridge.Online(); };
      r.client->OnMessage = [&bridge](std::string_view topic, std::string_view payload,
                                      bool retained, const mqtt::V5Reply* asks) {
        bridge.Message(topic, payload, retained, asks);
      };
      mqtt::Client& client = *r.client;
      console.Post([&client] { client.Start(); });
    };
    auto stop = [](Running& r) {
      r.bridge->Offline();
      r.client->Stop(std::chrono::seconds(2));
      r.bridge.reset();  // its modules closed before another bridge takes them
      r.client.reset();
    };

    Running running;
    running.options = std::make_unique<mqtt::Options>(loaded.options);
    std::string error;
    running.client = connect(*running.options, loaded.password, error);
    if (!running.client) {
      log(error);
      return mqtt::EXIT_CONFIG;
    }
    log(std::string("ql502-mqtt ") + QL502_VERSION + " starting, client ID " +
        running.options->client_id);
    start(running);
    // Until a signal that ends, or a refusal that ends the program; each SIGHUP reloads.
    console.Serve([&] {
      // The whole configuration is checked, its files with it, before the running one is let go.
      mqtt::Parsed next = mqtt::Load(args, mqtt::DEFAULT_CONFIG, host);
      Running reloaded;
      if (next.exit < 0) {
        reloaded.options = std::make_unique<mqtt::Options>(next.options);
        reloaded.client = connect(*reloaded.options, next.password, error);
        if (!reloaded.client) next.message = error;
      }
      if (!reloaded.client) {
        log("SIGHUP: the configuration is not used, the running one is kept: " + next.message);
        return;
      }
      log("SIGHUP: the configuration is read again; client ID " + reloaded.options->client_id);
      stop(running);
      running = std::move(reloaded);
      start(running);
    });
    if (exit != mqtt::EXIT_OK) return exit;
    log("stopping");
    running.bridge->Offline();
    running.client->Stop(std::chrono::seconds(2));
    return mqtt::EXIT_OK;
  } catch (const std::exception& e) {
    log(e.what());
    return mqtt::EXIT_INTERNAL;
  }
}
