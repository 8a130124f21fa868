#include "ctl/ctl.h"

#include <optional>

#include "ctl/command_line.h"
#include "ctl/session.h"

namespace ctl {

namespace {

using loop::console::ConsoleLoop;
using loop::console::Stream;
using status::Outcome;

}  // namespace

int Run(std::span<const std::string> args, ConsoleLoop& console, hid::DeviceSystem& devices,
        const Writer& write) {
  Arguments parsed = Parse(args);
  if (std::optional<int> exit = Answered(parsed, write)) return *exit;
  // The program hands a run over a broker to its broker side before it gets here; a build
  // without one refuses it.
  if (parsed.options.broker) return Answered({Arguments::What::Bad, {}, kNoBroker}, write).value();
  Result result;
  {
    Session session(parsed.options, console, devices, write);
    try {
      result = session.Run();
    } catch (...) {
      session.ShowException();  // its own "ql502ctl: " line
      result = {Outcome::Internal, ""};
    }
  }  // the module is closed here
  if (!result.cause.empty()) write(Stream::Error, "ql502ctl: " + result.cause);
  if (result.signal) return 128 + result.signal;
  return status::Info(result.outcome).exit;
}

}  // namespace ctl
