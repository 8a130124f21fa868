#include "ctl/ctl.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Unit.h"
#include "ctl/candidates.h"

namespace ctl {

namespace {

using forms::console::ConsoleToolkit;
using forms::console::Stream;
using Clock = ConsoleToolkit::Clock;

constexpr char kUsage[] =
    "usage: ql502ctl on | off | read | id | list | watch | pulse SECONDS"
    "   [--id N] [--wait SECONDS] [--quiet]\n"
    "       ql502ctl --help | --version";

constexpr char kHelp[] =
    "\n"
    "Drives a QL502 USB load-switching module from scripts and terminals, as the QL502_Example\n"
    "window does. Results go to standard output; the window's status texts to standard error.\n"
    "\n"
    "  on, off        switch the load on or off\n"
    "  read           print \"on\" or \"off\"\n"
    "  id             print the module's ID in decimal\n"
    "  list           print one line per module present: ID, a tab, its device path\n"
    "  watch          print \"attached ID\" and \"removed ID\" as the module comes and goes,\n"
    "                 until interrupted\n"
    "  pulse SECONDS  switch on, wait, switch off (off also when interrupted during the wait)\n"
    "\n"
    "  --id N          use only the module with this ID\n"
    "  --wait SECONDS  wait up to this long for a module to be plugged in\n"
    "  --quiet         no status texts on standard error\n"
    "\n"
    "Exit codes:";

constexpr std::string_view kLoadOn = status::LOAD_ON;
constexpr std::string_view kLoadOff = status::LOAD_OFF;
constexpr std::string_view kFamilyFailed = status::FAMILY_FAILED;

using status::Outcome;
int Code(Outcome outcome) {
  return status::Info(outcome).exit;
}

enum class Command { On, Off, Read, Id, List, Watch, Pulse };

struct Options {
  Command command = Command::On;
  double seconds = 0;  // of a pulse
  std::optional<std::uint32_t> id;
  std::optional<double> wait;
  bool quiet = false;
};

std::optional<std::uint32_t> Decimal(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Seconds as a plain decimal number (3, 0.5), at most a hundred days.
std::optional<double> Seconds(std::string_view text) {
  std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view part = dot == text.npos ? "0" : text.substr(dot + 1);
  for (std::string_view digits : {whole, part})
    if (digits.empty() || digits.find_first_not_of("0123456789") != digits.npos)
      return std::nullopt;
  double value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size() || value > 100 * 86400.0)
    return std::nullopt;
  return value;
}

// The usage, what each command does and every exit code with its meaning.
std::string Help() {
  std::string help = std::string(kUsage) + "\n" + kHelp;
  for (const status::OutcomeInfo& row : status::Outcomes()) {
    std::string code = std::to_string(row.exit);
    help += "\n  " + code + std::string(4 - code.size(), ' ') + std::string(row.meaning);
  }
  return help;
}

Clock::duration Span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Parsed {
  enum class What { Run, Help, Version, Bad } what = What::Run;
  Options options;
  std::string problem;
};

Parsed Parse(std::span<const std::string> args) {
  Parsed p;
  auto bad = [&p](std::string problem) {
    p.what = Parsed::What::Bad;
    p.problem = std::move(problem);
    return p;
  };
  static const std::pair<std::string_view, Command> kCommands[] = {
      {"on", Command::On},      {"off", Command::Off},   {"read", Command::Read},
      {"id", Command::Id},      {"list", Command::List}, {"watch", Command::Watch},
      {"pulse", Command::Pulse}};
  bool have_command = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (a == "--help") {
      p.what = Parsed::What::Help;
      return p;
    }
    if (a == "--version") {
      p.what = Parsed::What::Version;
      return p;
    }
    if (a == "--quiet") {
      p.options.quiet = true;
    } else if (a == "--id" || a == "--wait") {
      if (!value) return bad(a + " needs a value");
      ++i;
      if (a == "--id") {
        if (p.options.id) return bad("--id given twice");
        if (!(p.options.id = Decimal(*value)))
          return bad("--id takes a decimal ID from 0 to 4294967295, not '" + *value + "'");
      } else {
        if (p.options.wait) return bad("--wait given twice");
        if (!(p.options.wait = Seconds(*value)))
          return bad("--wait takes seconds, such as 5 or 0.5, not '" + *value + "'");
      }
    } else {
      auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                             [&a](const auto& c) { return c.first == a; });
      if (it == std::end(kCommands)) return bad("unknown argument '" + a + "'");
      if (have_command) return bad("one command at a time");
      have_command = true;
      p.options.command = it->second;
      if (it->second == Command::Pulse) {
        std::optional<double> seconds = value ? Seconds(*value) : std::nullopt;
        if (!seconds) return bad("pulse takes seconds, such as 5 or 0.5");
        p.options.seconds = *seconds;
        ++i;
      }
    }
  }
  if (!have_command) return bad("no command");
  return p;
}

// One run of a command: the window's core over the console, its modules offered one at a time.
class Session {
 public:
  Session(const Options& options, ConsoleToolkit& console, hid::DeviceSystem& devices,
          const Writer& write)
      : o_(options), console_(console), write_(write), view_(devices), app_(console) {}

  Outcome Main() {
    console_.OnStatus = [this](const std::string& text) {
      if (holding_)
        held_.push_back(text);
      else
        Say(text);
    };
    console_.CatchInterrupts();
    app_.Title = "ql502ctl";
    app_.CreateForm(form_, view_);
    view_.OnChange = [this] {
      CheckRemoval();
      Offer();
    };
    console_.ProcessMessages();  // the controller's first notice: nothing is offered yet
    Offer();
    if (o_.command == Command::Watch) {
      console_.RunUntil(std::nullopt);
      return Outcome::Done;
    }
    if (!Found() && o_.wait) console_.RunUntil(Clock::now() + Span(*o_.wait));
    offering_ = false;  // from here on, only the module chosen is driven
    if (!Found()) return Failure();
    return Execute();
  }

  void ShowException() { app_.HandleException(); }

 private:
  struct Module {
    std::optional<std::uint32_t> id;  // none: the module was taken but did not give its ID
    std::string path;
  };

  bool Found() const {
    return o_.command == Command::List ? !listed_.empty() : chosen_.has_value();
  }

  // Shows the devices the system lists to the core, one after the other, until it has taken a
  // module that fits.
  void Offer() {
    if (!offering_) return;
    std::vector<hid::DeviceInfo> listed;
    try {
      listed = view_.Freeze();
    } catch (const std::exception& e) {
      Error(std::string("cannot list the HID devices: ") + e.what());
      return;
    }
    Change();  // what has gone since the core last looked
    for (const hid::DeviceInfo& device : listed) {
      if (!offering_ || view_.Holding()) break;
      if (!view_.Offer(device.identity)) continue;
      holding_ = true;
      Change();
      Judge(device);
    }
    view_.Thaw();
    if (Found() && o_.command != Command::Watch) {
      offering_ = false;
      console_.Close(*form_);
    }
  }

  void Change() {
    form_->HidDeviceController->DeviceChange();
    CheckRemoval();
  }

  void CheckRemoval() {
    if (!chosen_ || view_.Holding()) return;
    if (o_.command == Command::Watch && chosen_->id) Announce("removed ", *chosen_->id);
    chosen_.reset();
  }

  // What the core made of a device just offered, from the calls it made and the texts it wrote.
  void Judge(const hid::DeviceInfo& device) {
    std::vector<std::string> texts = std::exchange(held_, {});
    holding_ = false;
    switch (view_.What(device.identity)) {
      case Candidates::Seen::NotOpened:  // not of an accepted maker: left alone
        break;
      case Candidates::Seen::OpenFailed:
        cannot_open_ = true;
        Release(texts);
        Error("the module at " + device.path + " cannot be opened" + kOpenAdvice);
        return;
      case Candidates::Seen::Closed:  // turned away: no answer, or another family
        (!texts.empty() && texts.back() == kFamilyFailed ? not_confirmed_ : wrong_family_) = true;
        break;
      case Candidates::Seen::Open:
        Taken(device, texts);
        return;
    }
    Release(texts);
  }

  // The core has taken the device: keep it, or let it go once its ID is known.
  void Taken(const hid::DeviceInfo& device, const std::vector<std::string>& texts) {
    std::optional<std::uint32_t> id =
        texts.empty() ? std::nullopt : status::AnnouncedId(texts.back());
    if (o_.command != Command::List && (!o_.id || id == o_.id)) {
      chosen_ = Module{id, device.path};
      Release(texts);
      if (o_.command == Command::Watch && id) Announce("attached ", *id);
      return;
    }
    if (!id) {
      not_confirmed_ = true;
      Release(texts);  // its failure text
    } else if (o_.command == Command::List && (!o_.id || id == o_.id)) {
      listed_.push_back({id, device.path});
    } else {
      others_.push_back(*id);
    }
    // Another module, opened only to read its ID: to the core it goes away, and nothing of it
    // is shown.
    view_.LetGo(device.identity);
    holding_ = true;
    Change();
    held_.clear();
    holding_ = false;
  }

  Outcome Failure() {
    if (cannot_open_) return Outcome::CannotOpen;  // said where it happened
    if (not_confirmed_) {
      Error("the module did not answer");
      return Outcome::NotConfirmed;
    }
    if (wrong_family_) {
      Error("the device is not a module of the family");
      return Outcome::NotIdentified;
    }
    std::string found;
    for (std::uint32_t id : others_) found += (found.empty() ? "" : ", ") + std::to_string(id);
    if (o_.id)
      Error("no module with the ID " + std::to_string(*o_.id) +
            (found.empty() ? "" : " (found: " + found + ")"));
    else
      Error("no module found");
    return Outcome::NotFound;
  }

  Outcome Execute() {
    switch (o_.command) {
      case Command::On:
        return Press(form_->STATE_ON) == kLoadOn ? Outcome::Done : Outcome::NotConfirmed;
      case Command::Off:
        return Press(form_->STATE_OFF) == kLoadOff ? Outcome::Done : Outcome::NotConfirmed;
      case Command::Read: {
        std::string state = Press(form_->STATE_READ);
        if (state != kLoadOn && state != kLoadOff) return Outcome::NotConfirmed;
        Print(state == kLoadOn ? "on" : "off");
        return Outcome::Done;
      }
      case Command::Id:
        if (!chosen_->id) return Outcome::NotConfirmed;  // its failure text is on standard error
        Print(std::to_string(*chosen_->id));
        return Outcome::Done;
      case Command::List:
        for (const Module& m : listed_) Print(std::to_string(*m.id) + "\t" + m.path);
        return Outcome::Done;
      case Command::Pulse: {
        // Switched off in every case, also after an "on" that was not confirmed: the load may
        // be on all the same.
        bool on = Press(form_->STATE_ON) == kLoadOn;
        if (on) console_.RunUntil(Clock::now() + Span(o_.seconds));
        bool off = Press(form_->STATE_OFF) == kLoadOff;
        return on && off ? Outcome::Done : Outcome::NotConfirmed;
      }
      case Command::Watch:
        break;
    }
    return Outcome::Internal;
  }

  // The status line after a press of the button.
  std::string Press(forms::TButton* button) {
    console_.Press(*button);
    return form_->StatusBar->SimpleText();
  }

  void Print(const std::string& line) {
    if (!write_(Stream::Output, line)) console_.Close(*form_);  // nobody reads any more
  }
  void Announce(const char* what, std::uint32_t id) { Print(what + std::to_string(id)); }
  void Say(const std::string& text) {
    if (!o_.quiet) write_(Stream::Error, text);
  }
  void Release(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) Say(text);
  }
  void Error(const std::string& text) { write_(Stream::Error, "ql502ctl: " + text); }

#ifdef _WIN32
  static constexpr const char* kOpenAdvice =
      ": another program may hold it, or the user may not open it";
#else
  static constexpr const char* kOpenAdvice =
      ": the user may not open it. Install the package's udev rule (it lets the user at the "
      "seat open the module), run 'sudo udevadm control --reload-rules' and replug the module, "
      "or run ql502ctl as root";
#endif

  const Options& o_;
  ConsoleToolkit& console_;
  const Writer& write_;
  Candidates view_;  // outlives the core, which holds connections made through it
  forms::TApplication app_;
  TMain* form_ = nullptr;

  bool offering_ = true;
  bool holding_ = false;  // the texts of a device being judged wait in held_
  std::vector<std::string> held_;
  std::optional<Module> chosen_;
  std::vector<Module> listed_;
  std::vector<std::uint32_t> others_;  // IDs of the modules that were not asked for
  bool cannot_open_ = false, not_confirmed_ = false, wrong_family_ = false;
};

}  // namespace

int Run(std::span<const std::string> args, ConsoleToolkit& console, hid::DeviceSystem& devices,
        const Writer& write) {
  Parsed parsed = Parse(args);
  switch (parsed.what) {
    case Parsed::What::Help:
      write(Stream::Output, Help());
      return Code(Outcome::Done);
    case Parsed::What::Version:
      write(Stream::Output, "ql502ctl " QL502_VERSION);
      return Code(Outcome::Done);
    case Parsed::What::Bad:
      write(Stream::Error, "ql502ctl: " + parsed.problem);
      write(Stream::Error, kUsage);
      return Code(Outcome::Usage);
    case Parsed::What::Run:
      break;
  }
  Session session(parsed.options, console, devices, write);
  try {
    return Code(session.Main());
  } catch (...) {
    session.ShowException();
    return Code(Outcome::Internal);
  }
}

}  // namespace ctl
