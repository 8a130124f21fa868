// ql502-mqtt: the configuration, then the bridge over the system's HID devices and the broker,
// until SIGINT or SIGTERM.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "hid/hidapi/hidapi_system.h"
#include "loop/console/console.h"
#include "mqtt/bridge.h"
#include "mqtt/client.h"
#include "mqtt/log.h"
#include "mqtt/options.h"

namespace {

constexpr char kHelp[] =
    "usage: ql502-mqtt [OPTION]...\n"
    "Serves every accepted QL502 module on an MQTT broker, each by its ID, with Home Assistant\n"
    "discovery.\n"
    "\n"
    "  --broker URL             mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883, TLS);\n"
    "                           default mqtt://localhost\n"
    "  --client-id NAME         default ql502- and the host name\n"
    "  --username NAME\n"
    "  --password-file FILE     the password's file, which others may not read\n"
    "  --cafile FILE            the CA that signs the broker's certificate (default: the\n"
    "                           system's); the certificate and host name are always verified\n"
    "  --cert FILE, --key FILE  a client certificate and its key\n"
    "  --prefix TEXT            of the topics, default ql502\n"
    "  --discovery-prefix TEXT  default homeassistant\n"
    "  --no-discovery           publish no discovery documents\n"
    "  --id N                   serve only this module (repeatable)\n"
    "  --poll SECONDS           read each module so often, for what other programs switch\n"
    "                           unseen (default 10; 0: never)\n"
    "  --pulse-seconds SECONDS  the pulse of Home Assistant's button (default 1)\n"
    "  --forget ID              clear this module's retained topics on the broker and end\n"
    "                           (repeatable)\n"
    "  --config FILE            key = value lines with the long options' names (default\n"
    "                           /etc/ql502/mqtt.conf where it exists)\n"
    "  -h, --help, -V, --version\n"
    "\n"
    "Exit codes:\n"
    "  0   stopped by SIGINT or SIGTERM\n"
    "  64  bad usage\n"
    "  69  --forget: the broker was not reached, nothing was cleared\n"
    "  70  internal failure\n"
    "  77  the broker refused the credentials\n"
    "  78  bad configuration\n"
    "\n"
    "See ql502-mqtt(8).\n";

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

bool WriteOut(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool stamped = !mqtt::JournalTakesStderr(std::getenv("JOURNAL_STREAM"));
  auto log = [stamped](const std::string& line) { mqtt::WriteLog(line, stamped); };
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !*host) std::snprintf(host, sizeof host, "host");
    mqtt::Parsed parsed = mqtt::Parse(args, mqtt::DEFAULT_CONFIG, host);
    if (parsed.exit >= 0) {
      log(parsed.message + (parsed.exit == mqtt::EXIT_USAGE ? " (see --help)" : ""));
      return parsed.exit;
    }
    const mqtt::Options& o = parsed.options;
    if (o.help || o.version) {
      if (WriteOut(o.help ? kHelp : "ql502-mqtt " QL502_VERSION "\n")) return mqtt::EXIT_OK;
      log("cannot write to standard output");
      return 74;
    }
    std::string password;
    if (!o.password_file.empty()) {
      std::string error;
      std::optional<std::string> read = mqtt::ReadPassword(o.password_file, error);
      if (!read) {
        log(error);
        return mqtt::EXIT_CONFIG;
      }
      password = *read;
    }
    if (!o.forget.empty()) return ForgetModules(o, password, log);

    loop::console::ConsoleLoop console;
    console.CatchInterrupts();
    std::unique_ptr<mqtt::Client> client;
    try {
      client = std::make_unique<mqtt::Client>(o, password, console, log);
    } catch (const std::runtime_error& e) {
      log(e.what());
      return mqtt::EXIT_CONFIG;
    }
    hid::HidapiSystem devices;
    mqtt::Bridge bridge(o, console, devices, *client, log, QL502_VERSION);
    client->OnOnline = [&bridge] { bridge.Online(); };
    client->OnMessage = [&bridge](std::string_view topic, std::string_view payload, bool retained) {
      bridge.Message(topic, payload, retained);
    };
    int exit = mqtt::EXIT_OK;
    client->OnRefused = [&exit] { exit = mqtt::EXIT_CREDENTIALS; };
    log(std::string("ql502-mqtt ") + QL502_VERSION + " starting, client ID " + o.client_id);
    console.Post([&client] { client->Start(); });
    // Until a signal, or a refusal that ends the program (looked at once a second).
    while (exit == mqtt::EXIT_OK && !console.Interrupted())
      console.RunUntil(loop::console::ConsoleLoop::Clock::now() + std::chrono::milliseconds(100));
    if (exit != mqtt::EXIT_OK) return exit;
    log("stopping");
    bridge.Offline();
    client->Stop(std::chrono::seconds(2));
    return mqtt::EXIT_OK;
  } catch (const std::exception& e) {
    log(e.what());
    return mqtt::EXIT_INTERNAL;
  }
}
