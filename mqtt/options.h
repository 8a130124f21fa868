// ql502-mqtt's configuration: the command line and the `key = value` file, checked as a whole
// before anything connects. Standard C++ only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mqtt {

enum Exit : int {
  EXIT_OK = 0,
  EXIT_USAGE = 64,        // bad usage
  EXIT_UNAVAILABLE = 69,  // --forget: the broker was not reached, nothing was cleared
  EXIT_INTERNAL = 70,     // the program itself failed
  EXIT_CREDENTIALS = 77,  // the broker refused the credentials
  EXIT_CONFIG = 78,       // bad configuration
};

struct Options {
  bool tls = false;
  std::string host = "localhost";
  int port = 1883;
  std::string client_id;  // empty until defaulted: "ql502-" and the host name
  std::string username;
  std::string password_file;
  std::string cafile, cert, key;
  std::string prefix = "ql502";
  std::string discovery_prefix = "homeassistant";
  bool discovery = true;
  std::vector<std::uint32_t> ids;                            // empty: every accepted module
  std::chrono::milliseconds poll{std::chrono::seconds(10)};  // each module read so often; 0: never
  std::string pulse_seconds = "1";    // what Home Assistant's button sends: a pulse payload
  std::vector<std::uint32_t> forget;  // clear these modules' retained topics, then end
  bool help = false, version = false;
};

// What reading the configuration came to: options to run with, or an exit code and its message.
struct Parsed {
  Options options;
  int exit = -1;  // -1: run
  std::string message;
};

inline constexpr char DEFAULT_CONFIG[] = "/etc/ql502/mqtt.conf";

// Reads the configuration file (`--config FILE`, or `default_config` where that exists), then
// the command line over it, then checks the whole. `host_name` gives the default client ID.
Parsed Parse(std::span<const std::string> args, const std::string& default_config,
             const std::string& host_name);

// The password: the first line of the file. The file must be a regular file that others (not
// owner or group) may not read. nullopt and `error` set when it cannot be used.
std::optional<std::string> ReadPassword(const std::string& file, std::string& error);

}  // namespace mqtt
