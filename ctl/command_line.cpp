/*
 * Turns the argument list into one command with its options, or into a refusal, and writes the
 * replies that need no module. Parse walks the arguments once, returning at the first problem or
 * at a request for help or version, and checks which options go together only after the walk.
 * Answered takes what Parse gave: for help, version or a problem it writes the text and gives an
 * exit code, and for a run it gives none, which tells the caller to go on. Exit codes and their
 * meanings come from the status table, both in the help text and in what is returned.
 */
#include "ctl/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "device/numbers.h"

namespace ctl {

namespace {

using loop::console::Stream;
using status::Outcome;

// The options of the broker's connection, each with a value.
constexpr std::string_view kConnection[] = {"--broker", "--config", "--username", "--password-file",
                                            "--cafile", "--cert",   "--key",      "--prefix"};

// Shared by the help text and the reply to a bad command line, so it ends without a line break and
// Help adds its own.
constexpr char kUsage[] =
    "usage: ql502ctl [options] on | off | read | is-on | id | list | watch | pulse SECONDS\n"
    "options: [-q|--quiet] [--id N] [--wait SECONDS] [--json] [--count N] [--timeout SECONDS]\n"
    "         [--broker URL [--config FILE] [--username NAME] [--password-file FILE]\n"
    "          [--cafile FILE] [--cert FILE --key FILE] [--prefix TEXT]]\n"
    "       ql502ctl -h | --help | -V | --version";

// Ends on the heading of the exit codes because Help appends the table's rows straight after it,
// each row starting with its own line break.
constexpr char kHelp[] =
    "\n"
    "Drives a QL502 USB load-switching module from scripts and terminals, as the QL502_Example\n"
    "window does. Results go to standard output; the window's status texts to standard error,\n"
    "and every failure ends with one line \"ql502ctl: CAUSE\" there.\n"
    "\n"
    "  on, off        switch the load on or off\n"
    "  read           print \"on\" or \"off\"\n"
    "  is-on          print nothing: exit 0 when the load is on, 5 when it is off\n"
    "  id             print the module's ID in decimal\n"
    "  list           print one line per module of the accepted makers: ID, a tab, its device\n"
    "                 path; one that could not be taken as \"-\", its path and why\n"
    "  watch          print \"attached ID\", \"removed ID\" and \"turned-away PATH OUTCOME\" as\n"
    "                 modules come and go, until interrupted, --count or --timeout\n"
    "  pulse SECONDS  switch on, wait, switch off: also when interrupted, and to the same module\n"
    "                 when it drops off the bus and comes back (within --wait, default 5 s)\n"
    "\n"
    "  -q, --quiet         no status texts (the \"ql502ctl:\" lines stay)\n"
    "  --id N              use only the module with this ID (0 to 4294967295)\n"
    "  --wait SECONDS      wait up to this long (at most 8640000, a hundred days) for a module\n"
    "                      to be plugged in (not for watch), and for another program's\n"
    "                      exchange with the module to end (5 s without it)\n"
    "  --json              list, read, id and watch print JSON (watch: one object per line)\n"
    "  --count N           watch: end after N events\n"
    "  --timeout SECONDS   watch: end after this long\n"
    "  --                  the end of the options\n"
    "  Options take their value as the next argument or after \"=\" (--id=5).\n"
    "\n"
    "  --broker URL        (Linux) run the command against the modules that ql502-mqtt bridges "
    "serve\n"
    "                      on this broker (mqtt://HOST[:PORT] or mqtts://HOST[:PORT]), from any\n"
    "                      machine, with the same results and exit codes; --id is needed where\n"
    "                      more than one module is online, --wait waits for one to come\n"
    "                      online, --timeout limits the wait for the bridge's answer (60 s)\n"
    "  --config FILE, --username NAME, --password-file FILE, --cafile FILE, --cert FILE,\n"
    "  --key FILE, --prefix TEXT\n"
    "                      the connection as ql502-mqtt makes it (see ql502-mqtt(8)), from\n"
    "                      /etc/ql502/mqtt.conf where it exists; TLS is always verified\n"
    "\n"
    "Exit codes:";

constexpr char kSignals[] =
    "  Interrupted by SIGINT, SIGTERM or SIGHUP, it finishes the transfer in flight and sends\n"
    "  nothing more of that command (pulse: switches off), closes the module and dies of the\n"
    "  signal: the shell sees 128+N (130, 143, 129).";

// Seconds and counts: at most a hundred days of waiting.
constexpr double kMaxSeconds = 100 * 86400.0;

}  // namespace

std::string Help() {
  std::string help = std::string(kUsage) + "\n" + kHelp;
  for (const status::OutcomeInfo& row : status::Outcomes()) {
    std::string code = std::to_string(row.exit);
    // Pads the code to four columns: "5" gets three spaces, "130" gets one. The subtraction is
    // unsigned, so a code must not be longer than four characters.
    help += "\n  " + code + std::string(4 - code.size(), ' ') + std::string(row.meaning);
  }
  return help + "\n" + kSignals;
}

Arguments Parse(std::span<const std::string> args) {
  // Starts out as a run, so reaching the end without a refusal is what makes the command line a
  // valid one.
  Arguments p;
  // Marks the result as bad and returns a copy of it, so that each check can refuse in a single
  // return statement.
  auto bad = [&p](std::string problem) {
    p.what = Arguments::What::Bad;
    p.problem = std::move(problem);
    return p;
  };
  static const std::pair<std::string_view, Command> kCommands[] = {
      {"on", Command::On},       {"off", Command::Off},    {"read", Command::Read},
      {"is-on", Command::IsOn},  {"id", Command::Id},      {"list", Command::List},
      {"watch", Command::Watch}, {"pulse", Command::Pulse}};
  Options& o = p.options;
  bool have_command = false, options_ended = false;
  bool have_count = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // A lone "-" is no option, and nothing is after "--": both go on to the command lookup, where
    // "-- --json" is refused as an unknown argument.
    bool option = !options_ended && a.size() > 1 && a[0] == '-';
    if (option && a == "--") {
      options_ended = true;
      continue;
    }
    // Returns at once, so what follows is not checked: "--help nonsense" shows the help, while
    // "nonsense --help" has already been refused.
    if (option && (a == "--help" || a == "-h")) {
      p.what = Arguments::What::Help;
      return p;
    }
    if (option && (a == "--version" || a == "-V")) {
      p.what = Arguments::What::Version;
      return p;
    }
    if (option && (a == "--quiet" || a == "-q")) {
      o.quiet = true;
      continue;
    }
    if (option && a == "--json") {
      o.json = true;
      continue;
    }
    if (option) {
      // An option with a value: "--id 5" or "--id=5".
      std::optional<std::string> value;
      // Splits at the first "=", so "--prefix=a=b" gives the value "a=b" and "--id=" an empty
      // value, which still counts as given. The value is copied out before the name is cut short.
      if (std::size_t eq = a.find('='); a.starts_with("--") && eq != a.npos) {
        value = a.substr(eq + 1);
        a.resize(eq);
      }
      bool connection =
          std::find(std::begin(kConnection), std::end(kConnection), a) != std::end(kConnection);
      // Checked before a value is looked for, so an unknown option in last place is called unknown
      // and not short of a value. Flags written with "=", such as "--json=1", end here too.
      if (!connection && a != "--id" && a != "--wait" && a != "--count" && a != "--timeout")
        return bad("unknown option '" + a + "'");
      if (!value) {
        if (i + 1 == args.size()) return bad(a + " needs a value");
        // Takes the next argument whatever it looks like, so "--id --json" tries "--json" as the
        // ID. Moving the index on keeps the value from being read again as an argument.
        value = args[++i];
      }
      if (connection) {
        // Checked where the connection is made, as the bridge checks its own.
        if (a == "--broker") o.broker = true;
        // Name and value go in as separate entries, however they were written, and repeats are
        // kept. The first entry is therefore an option's name, which the check after the loop puts
        // in its message.
        o.connection.push_back(a);
        o.connection.push_back(*value);
      } else if (a == "--id") {
        if (o.id) return bad("--id given twice");
        std::optional<std::uint64_t> id = numbers::Decimal(*value, 0xFFFFFFFFu);
        if (!id) return bad("--id takes a decimal ID from 0 to 4294967295, not '" + *value + "'");
        o.id = static_cast<std::uint32_t>(*id);
      } else if (a == "--count") {
        if (have_count) return bad("--count given twice");
        have_count = true;
        // The empty result is tested first, so the count is read only when there is one; zero
        // events is refused as well.
        if (!(o.count = numbers::Decimal(*value, 1'000'000'000)) || *o.count == 0)
          return bad("--count takes a number of events from 1, not '" + *value + "'");
      } else {
        // Only --wait and --timeout are left at this point. Another option with a value needs its
        // own branch above, or it would be stored as the timeout.
        std::optional<double>& seconds = a == "--wait" ? o.wait : o.timeout;
        if (seconds) return bad(a + " given twice");
        if (!(seconds = numbers::Seconds(*value, kMaxSeconds)))
          return bad(a + " takes seconds up to 8640000, such as 5 or 0.5, not '" + *value + "'");
      }
      continue;
    }
    auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                           [&a](const auto& c) { return c.first == a; });
    if (it == std::end(kCommands)) return bad("unknown argument '" + a + "'");
    if (have_command) return bad("one command at a time");
    have_command = true;
    o.command = it->second;
    // The seconds must come directly after the command: "pulse 5 --quiet" is read, "pulse --quiet
    // 5" is refused.
    if (it->second == Command::Pulse) {
      std::optional<double> seconds =
          i + 1 < args.size() ? numbers::Seconds(args[i + 1], kMaxSeconds) : std::nullopt;
      if (!seconds) return bad("pulse takes seconds up to 8640000, such as 5 or 0.5");
      o.seconds = *seconds;
      ++i;
    }
  }
  // These checks wait until everything is read because options may stand on either side of the
  // command: "--json read" and "read --json" are the same.
  if (!have_command) return bad("no command");
  bool printing = o.command == Command::List || o.command == Command::Read ||
                  o.command == Command::Id || o.command == Command::Watch;
  if (o.json && !printing) return bad("--json is for list, read, id and watch");
  bool watch = o.command == Command::Watch;
  if (!o.connection.empty() && !o.broker) return bad(o.connection[0] + " goes with --broker");
  if (!watch && o.count) return bad("--count is for watch");
  if (!watch && o.timeout && !o.broker) return bad("--timeout is for watch and --broker");
  if (watch && o.wait) return bad("watch waits for modules by itself: --timeout limits it");
  return p;
}

// Writes a result; where standard output cannot take it, says so.
int Output(const Writer& write, const std::string& text) {
  // Cleared first, so that a write that fails without setting it is not explained by an older
  // error.
  errno = 0;
  if (write(Stream::Output, text)) return status::Info(Outcome::Done).exit;
  // Kept before the message is built and written, since either may change errno.
  int error = errno;
  write(Stream::Error, std::string("ql502ctl: cannot write to standard output") +
                           (error ? std::string(": ") + std::strerror(error) : ""));
  return status::Info(Outcome::OutputFailed).exit;
}

std::optional<int> Answered(const Arguments& arguments, const Writer& write) {
  switch (arguments.what) {
    case Arguments::What::Help:
      return Output(write, Help());
    case Arguments::What::Version:
      return Output(write, "ql502ctl " QL502_VERSION);
    case Arguments::What::Bad:
      write(Stream::Error, "ql502ctl: " + arguments.problem);
      write(Stream::Error, kUsage);
      return status::Info(Outcome::Usage).exit;
    case Arguments::What::Run:
      break;
  }
  return std::nullopt;
}

}  // namespace ctl
