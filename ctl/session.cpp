#include "ctl/session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

namespace ctl {

namespace {

using loop::console::ConsoleLoop;
using loop::console::Stream;
using status::Outcome;

ConsoleLoop::Clock::duration Span(double seconds) {
  return std::chrono::duration_cast<ConsoleLoop::Clock::duration>(
      std::chrono::duration<double>(seconds));
}

#ifdef _WIN32
constexpr char kOpenAdvice[] = " (another program may hold it, or the user may not open it)";
#else
constexpr char kOpenAdvice[] =
    " (the user may not open it: install the package's udev rule, which lets the user at the "
    "seat open the module, run 'sudo udevadm control --reload-rules' and replug the module, or "
    "run ql502ctl as root)";
#endif

constexpr char kBusy[] = "busy";

// What a step says, in the stable English of the vocabulary.
std::string English(status::Step step) {
  return std::string(status::Info(step).english);
}

// A JSON string: quotes, backslashes and control characters escaped, UTF-8 as it is.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      quoted += "\\u00";
      quoted += kHex[c >> 4];
      quoted += kHex[c & 0xF];
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Which of the reasons a module was passed over tells most: one that could not be opened may be
// the module asked for; one that did not answer is one of the family; a device of another
// family is only of an accepted maker.
int Weight(Outcome outcome) {
  switch (outcome) {
    case Outcome::Busy:  // trying again helps
      return 4;
    case Outcome::CannotOpen:
      return 3;
    case Outcome::NotConfirmed:
      return 2;
    case Outcome::NotIdentified:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

Session::Session(const Options& options, ConsoleLoop& console, hid::DeviceSystem& devices,
                 const Writer& write)
    : o_(options), console_(console), write_(write), devices_(devices), view_(devices) {
  devices_.OnOpenFailure = [this](const std::string& why) { open_failure_ = why; };
  // An exception that leaves a step delivered from the loop is shown, and the loop goes on.
  console_.SetExceptionHandler([this] { ShowException(); });
}

Session::~Session() {
  controller_.reset();  // closes the module
  console_.SetExceptionHandler({});
  devices_.OnOpenFailure = nullptr;
}

bool Session::OneShot() const {
  return o_.command != Command::Watch && o_.command != Command::Pulse && !o_.wait;
}

Result Session::Run() {
  console_.CatchInterrupts();
  // A command that takes what is present at start lists once and watches nothing.
  view_.Watching(!OneShot());
  std::vector<hid::DeviceInfo> listed;
  try {
    listed = view_.Freeze();
  } catch (const std::exception& e) {
    return {Outcome::Internal, std::string("cannot list the HID devices: ") + e.what()};
  }
  Show({Outcome::Done, status::Step::Started, {}});
  controller_ = std::make_unique<hid::DeviceController>(console_, view_);
  controller_->OnArrival = [this](hid::TJvHidDevice* d) { Arrival(d); };
  controller_->OnRemoval = [this](hid::TJvHidDevice* d) { Removal(d); };
  // Each exchange waits this long while another program exchanges with the module.
  lock_wait_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(Span(o_.wait.value_or(kLockWait)));
  view_.OnChange = [this] {
    CheckRemoval();
    OfferNow();
  };
  console_.ProcessMessages();  // the controller's first notice: nothing is offered yet
  Offer(listed);

  Result result;
  if (o_.command == Command::Watch) {
    result = Watch();
  } else {
    if (!Found() && o_.wait && !console_.Interrupted())
      console_.RunUntil(Clock::now() + Span(*o_.wait));
    offering_ = false;  // from here on, only the module chosen is driven
    if (!Found()) {
      result = Failure();
      if (console_.Interrupted()) result.cause = "interrupted while waiting for a module";
      if (o_.command == Command::List && o_.json) Print("[]");  // a parser still gets its array
    } else {
      result = o_.command == Command::Pulse  ? Pulse()
               : o_.command == Command::List ? List()
                                             : Execute();
    }
  }
  if (output_failed_) result = *output_failed_;
  result.signal = console_.Interrupted();
  if (result.signal && result.cause.empty()) result.cause = "interrupted";
  // A command the interrupt cut short (it stops after the transfer under way) says so first.
  if (result.signal && result.outcome == Outcome::NotConfirmed)
    result.cause = "interrupted: " + result.cause;
  return result;
}

void Session::ShowException() {
  try {
    throw;
  } catch (const std::exception& e) {
    write_(Stream::Error, std::string("ql502ctl: ") + e.what());
  } catch (...) {
    write_(Stream::Error, "ql502ctl: ");
  }
}

bool Session::Found() const {
  if (o_.command != Command::List) return chosen_.has_value();
  return std::any_of(seen_.begin(), seen_.end(),
                     [this](const Module& m) { return !o_.id || !m.id || m.id == o_.id; });
}

void Session::OfferNow() {
  if (!offering_) return;
  std::vector<hid::DeviceInfo> listed;
  try {
    listed = view_.Freeze();
  } catch (const std::exception&) {
    return;  // the next notice lists again
  }
  Offer(listed);
}

// Shows the devices listed to the core, one after the other, until it has taken a module that
// fits; the watch reports the modules that have gone from the listing.
void Session::Offer(const std::vector<hid::DeviceInfo>& listed) {
  Change();  // what has gone since the core last looked
  if (o_.command == Command::Watch) {
    std::set<std::string> present;
    for (const hid::DeviceInfo& device : listed) present.insert(device.identity);
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      Event("removed", it->second);
      it = watched_.erase(it);
    }
  }
  for (const hid::DeviceInfo& device : listed) {
    if (!offering_ || module_.ready) break;
    if (!view_.Offer(device.identity)) continue;
    holding_ = true;
    open_failure_.clear();
    Change();
    if (std::optional<Module> module = Judge(device)) Taken(std::move(*module));
  }
  view_.Thaw();
  if (o_.command != Command::Watch && Found()) console_.Quit();
}

void Session::Change() {
  controller_->DeviceChange();
  CheckRemoval();
}

void Session::CheckRemoval() {
  if (chosen_ && !module_.ready) chosen_.reset();
}

void Session::Arrival(hid::TJvHidDevice* device) {
  std::optional<core::Taking> taking = module_.Arrive(Exchange(device));
  if (!taking) return;  // one is held already, or another maker's device
  Show(taking->result);
  taking_ = std::move(taking);
  taking_identity_ = device->Info().identity;
}

void Session::Removal(hid::TJvHidDevice* device) {
  if (std::optional<status::Result> gone = module_.Remove(Exchange(device))) Show(*gone);
}

// What the core made of a device just offered; none for a device of another maker, which it left
// alone.
std::optional<Session::Module> Session::Judge(const hid::DeviceInfo& device) {
  std::vector<std::string> texts = std::exchange(held_, {});
  holding_ = false;
  std::optional<core::Taking> taking = std::exchange(taking_, std::nullopt);
  if (!taking || taking_identity_ != device.identity) {
    Release(texts);
    return std::nullopt;
  }
  const status::Result& taken = taking->result;
  Module m;
  m.identity = device.identity;
  m.path = device.path;
  m.id = taken.id;
  m.outcome = taken.outcome;
  switch (taken.outcome) {
    case Outcome::Done:
      break;
    case Outcome::CannotOpen:
      m.cause = open_failure_.empty() ? "cannot open " + device.path : open_failure_;
      break;
    case Outcome::NotIdentified:
      m.cause = "the device is not a module of the family";
      break;
    default:  // no answer when asked what it is, or taken without its ID
      m.cause = Unconfirmed(taken).cause;
      break;
  }
  if (taking->held) {
    held_ = std::move(texts);  // for Taken to show or not
    return m;
  }
  Release(texts);
  if (o_.command == Command::Watch)
    Event("turned-away", m);  // and forgotten: a watch may see plug-ins without end
  else
    seen_.push_back(m);
  return std::nullopt;
}

// The core has taken the device: keep it, or let it go once its ID is known.
void Session::Taken(Module module) {
  std::vector<std::string> texts = std::exchange(held_, {});
  std::string identity = module.identity;
  bool asked = !o_.id || module.id == o_.id;
  if (o_.command == Command::Watch) {
    if (asked) Release(texts);
    if (module.outcome == Outcome::Done) {
      if (asked) Event("attached", module);
      watched_[identity] = std::move(module);
    } else {
      Event("turned-away", module);
    }
  } else if (o_.command != Command::List && asked) {
    chosen_ = std::move(module);
    Release(texts);
    return;
  } else {
    if (!module.id) Release(texts);  // its failure text
    seen_.push_back(std::move(module));
  }
  LetGo(identity);
}

// Another module, opened only to read its ID: to the core it goes away, and nothing of it is
// shown.
void Session::LetGo(const std::string& identity) {
  view_.LetGo(identity);
  holding_ = true;
  Change();
  held_.clear();
  holding_ = false;
}

Result Session::Failure() const {
  const Module* worst = nullptr;
  std::string found;
  for (const Module& m : seen_) {
    if (m.outcome == Outcome::Done) {
      found += (found.empty() ? "" : ", ") + std::to_string(*m.id);
    } else if (!worst || Weight(m.outcome) > Weight(worst->outcome)) {
      worst = &m;
    }
  }
  if (worst && worst->outcome == Outcome::CannotOpen)
    return {worst->outcome, worst->cause + kOpenAdvice};
  if (worst) return {worst->outcome, worst->cause};
  if (o_.id)
    return {Outcome::NotFound, "no module with the ID " + std::to_string(*o_.id) +
                                   (found.empty() ? "" : " (found: " + found + ")")};
  return {Outcome::NotFound, "no module found"};
}

Result Session::Execute() {
  const Module& m = *chosen_;
  std::string id = m.id ? std::to_string(*m.id) : std::string();
  switch (o_.command) {
    case Command::On:
      return Pressed(Switch(true));
    case Command::Off:
      return Pressed(Switch(false));
    case Command::Read:
    case Command::IsOn: {
      status::Result state = Press([](core::Exchange exchange) {
        std::uint8_t port = 0;
        return exchange.GetPort(port);
      });
      if (state.outcome != Outcome::Done) return Unconfirmed(state);
      bool on = state.step == status::Step::LoadOn;
      if (o_.command == Command::IsOn) return {on ? Outcome::Done : Outcome::Off, ""};
      if (o_.json)
        Print("{" + (m.id ? "\"id\":" + id + "," : "") + "\"path\":" + Quoted(m.path) +
              ",\"state\":\"" + (on ? "on" : "off") + "\"}");
      else
        Print(on ? "on" : "off");
      return {};
    }
    case Command::Id:
      if (!m.id) return {m.outcome, m.cause};  // its failure text is on standard error
      Print(o_.json ? "{\"id\":" + id + ",\"path\":" + Quoted(m.path) + "}" : id);
      return {};
    case Command::List:
    case Command::Watch:
    case Command::Pulse:
      break;
  }
  return {Outcome::Internal, "no such command"};
}

// Every device of an accepted maker, the modules with their IDs and the others with why they
// were passed over; the outcome is the most telling of those reasons.
Result Session::List() {
  std::vector<const Module*> shown;
  for (const Module& m : seen_)
    if (!o_.id || !m.id || m.id == o_.id) shown.push_back(&m);
  std::string json;
  for (const Module* m : shown) {
    std::string outcome(status::Info(m->outcome).name);
    if (o_.json)
      json += std::string(json.empty() ? "" : ",") + "{" +
              (m->id ? "\"id\":" + std::to_string(*m->id) + "," : "") +
              "\"path\":" + Quoted(m->path) + ",\"outcome\":\"" + outcome + "\"" +
              (m->cause.empty() ? "" : ",\"cause\":" + Quoted(m->cause)) + "}";
    else if (m->id && m->outcome == Outcome::Done)
      Print(std::to_string(*m->id) + "\t" + m->path);
    else
      Print("-\t" + m->path + "\t" + outcome + ": " + m->cause);
  }
  if (o_.json) Print("[" + json + "]");
  bool all = std::all_of(shown.begin(), shown.end(),
                         [](const Module* m) { return m->outcome == Outcome::Done; });
  return all ? Result{} : Failure();
}

// On, the wait, and off in every case, also after an "on" that was not confirmed (the load may
// be on all the same) and after an interrupt. A module that drops off the bus and comes back
// with the same ID, as a switching load can make it, is taken again and gets the off.
Result Session::Pulse() {
  Result result = Pressed(Switch(true));
  if (result.outcome == Outcome::Done) {
    o_.id = chosen_->id;
    offering_ = o_.id.has_value();  // a module that did not give its ID cannot be told again
    Clock::time_point end = Clock::now() + Span(o_.seconds);
    while (!console_.Interrupted() && Clock::now() < end) console_.RunUntil(end);
  }
  Clock::time_point give_up = Clock::now() + Span(o_.wait.value_or(kReplugGrace));
  status::Result off{Outcome::NotConfirmed, status::Step::SetPortFailed, {}};
  for (;;) {
    if (chosen_ && (off = Switch(false)).outcome == Outcome::Done) break;
    // Not switched off: wait for the module to come back, as long as that may take.
    if (!offering_ || console_.Interrupted()) break;
    if (console_.RunUntil(give_up) != ConsoleLoop::Stop::Closed) break;
  }
  offering_ = false;
  if (off.outcome == Outcome::Done) return result;
  if (!chosen_) return {Outcome::NotFound, "the load may still be on: the module has gone"};
  Result failed = Unconfirmed(off);
  return {failed.outcome, "the load may still be on: " + failed.cause};
}

// Every module as it comes and goes, until interrupted, --count events or --timeout.
Result Session::Watch() {
  std::optional<Clock::time_point> end;
  if (o_.timeout) end = Clock::now() + Span(*o_.timeout);
  while (!output_failed_ && !(o_.count && events_ >= *o_.count))
    if (console_.RunUntil(end) != ConsoleLoop::Stop::Closed) break;
  return {};
}

core::Exchange Session::Exchange(hid::TJvHidDevice* device) {
  return {device, module_.in, module_.out, failed_, lock_wait_};
}

status::Result Session::Press(const std::function<status::Result(core::Exchange)>& command) {
  status::Result result{Outcome::Internal, {}, {}};
  console_.DeliverCommand([&] {
    result = command(Exchange(module_.device));
    Show(result);
  });
  return result;
}

status::Result Session::Switch(bool on) {
  return Press([on](core::Exchange exchange) {
    return exchange.SetPort(on ? device::PORT_ON : device::PORT_OFF);
  });
}

Result Session::Pressed(const status::Result& result) const {
  if (result.outcome == Outcome::Done) return {};
  return Unconfirmed(result);
}

// A command that ended in its failure: the module did not confirm it, or another program kept
// the module for all of the wait and nothing was sent.
Result Session::Unconfirmed(const status::Result& result) const {
  if (result.outcome == Outcome::Busy) return {Outcome::Busy, kBusy};
  if (result.outcome == Outcome::Internal) return {Outcome::Internal, ""};  // shown already
  return {Outcome::NotConfirmed,
          result.step ? English(*result.step) : std::string("the module did not confirm")};
}

void Session::Show(const status::Result& result) {
  if (!result.step) return;
  std::string text = status::Text(*result.step, result.id.value_or(0));
  if (holding_)
    held_.push_back(text);
  else
    Say(text);
}

void Session::Print(const std::string& line) {
  if (output_failed_) return;
  errno = 0;
  if (write_(Stream::Output, line)) return;
  int error = errno;
  output_failed_ =
      Result{Outcome::OutputFailed, std::string("cannot write to standard output") +
                                        (error ? std::string(": ") + std::strerror(error) : "")};
  console_.Quit();  // nobody reads any more
}

void Session::Event(std::string_view what, const Module& module) {
  if (o_.count && events_ >= *o_.count) return;
  ++events_;
  if (o_.json) {
    std::string line = "{\"event\":\"" + std::string(what) + "\"";
    if (module.id) line += ",\"id\":" + std::to_string(*module.id);
    line += ",\"path\":" + Quoted(module.path);
    if (module.outcome != Outcome::Done)
      line += ",\"outcome\":\"" + std::string(status::Info(module.outcome).name) +
              "\",\"cause\":" + Quoted(module.cause);
    Print(line + "}");
  } else if (module.outcome == Outcome::Done) {
    Print(std::string(what) + " " + std::to_string(*module.id));
  } else {
    Print(std::string(what) + " " + module.path + " " +
          std::string(status::Info(module.outcome).name));
  }
  if (o_.count && events_ >= *o_.count) console_.Quit();
}

void Session::Say(const std::string& text) {
  if (!o_.quiet) write_(Stream::Error, text);
}

void Session::Release(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) Say(text);
}

}  // namespace ctl
