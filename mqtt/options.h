// ql502-mqtt's configuration: the command line and the `key = value` file, checked as a whole
// before anything connects, with every file it names; the exit codes and the help. Standard C++
// and POSIX only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mqtt {

enum Exit : int {
  EXIT_OK = 0,
  EXIT_USAGE = 64,        // bad usage
  EXIT_UNAVAILABLE = 69,  // --forget: the broker was not reached, nothing was cleared
  EXIT_INTERNAL = 70,     // the program itself failed
  EXIT_OUTPUT = 74,       // standard output could not be written
  EXIT_CREDENTIALS = 77,  // the broker refused the credentials
  EXIT_CONFIG = 78,       // bad configuration
};

// Every exit code the program can give, in order, with what it means: the help, the manual page
// and the docs give this table.
struct ExitInfo {
  int code;
  std::string_view meaning;
};
std::span<const ExitInfo> ExitCodes();

// What --help prints.
std::string Help();

// Every file the bridge reads is a regular file of at most this size, and a line of the
// configuration at most MAX_LINE bytes; a string of the protocol (a client ID, a user name, a
// password, a topic) at most MAX_TEXT bytes.
inline constexpr std::size_t MAX_FILE = 1 << 20;
inline constexpr std::size_t MAX_LINE = 128 << 10;
inline constexpr std::size_t MAX_TEXT = 65535;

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
  std::string password;  // from the password file, by Load
};

inline constexpr char DEFAULT_CONFIG[] = "/etc/ql502/mqtt.conf";

// Reads the configuration file (`--config FILE`, or `default_config` where that exists), then
// the command line over it, then checks the whole. `host_name` gives the default client ID.
Parsed Parse(std::span<const std::string> args, const std::string& default_config,
             const std::string& host_name);

// Parse, then the files it names: the password read, the TLS files looked at (what is in them is
// the TLS library's to judge). A file that cannot be used is a configuration fault.
Parsed Load(std::span<const std::string> args, const std::string& default_config,
            const std::string& host_name);

// A file's text: a regular file of at most MAX_FILE bytes, opened without waiting (a FIFO is
// refused, never waited on). nullopt and `error` ("FILE: why") when it cannot be used; `mode`
// gets its permission bits.
std::optional<std::string> ReadSmallFile(const std::string& file, std::string& error,
                                         unsigned* mode = nullptr);

// The password: the first line of the file. The file must be a regular file that others (not
// owner or group) may not read. nullopt and `error` set when it cannot be used.
std::optional<std::string> ReadPassword(const std::string& file, std::string& error);

// Why libmosquitto would refuse this as a string of the protocol (UTF-8 without control
// characters or non-characters, at most MAX_TEXT bytes), in words without the text; none when
// it is fine.
std::optional<std::string> TextFault(std::string_view text);

}  // namespace mqtt
