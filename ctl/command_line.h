// ql502ctl's command line: its commands and options, the usage, and the help with every exit
// code of the one table. The local run (ctl.h) and the run over a broker (remote.h) read it
// alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/status.h"
#include "loop/console/console.h"

namespace ctl {

enum class Command { On, Off, Read, IsOn, Id, List, Watch, Pulse };

struct Options {
  Command command = Command::On;
  double seconds = 0;  // of a pulse
  std::optional<std::uint32_t> id;
  std::optional<double> wait;
  bool quiet = false;
  bool json = false;
  std::optional<std::uint64_t> count;   // of watch: the events before it ends
  std::optional<double> timeout;        // of watch: the seconds before it ends; of --broker: the
                                        // wait for an answer
  bool broker = false;                  // run over a broker: --broker given
  std::vector<std::string> connection;  // the connection's options and their values, in order
};

using Writer = std::function<bool(loop::console::Stream, std::string_view line)>;

struct Result {
  status::Outcome outcome = status::Outcome::Done;
  std::string cause;  // for a failure: the line "ql502ctl: <cause>"
  int signal = 0;     // the signal that interrupted the run, if one did
};

struct Arguments {
  enum class What { Run, Help, Version, Bad } what = What::Run;
  Options options;
  std::string problem;
};

Arguments Parse(std::span<const std::string> args);

// The usage, what each command does and every exit code with its meaning.
std::string Help();

// Writes a result; where standard output cannot take it, says so. The exit code.
int Output(const Writer& write, const std::string& text);

// For --help, --version and bad usage: what is written and the exit code. None for a run.
std::optional<int> Answered(const Arguments& arguments, const Writer& write);

// Where a build without the broker side refuses --broker.
inline constexpr char kNoBroker[] = "--broker is not available in this build of ql502ctl";

}  // namespace ctl
