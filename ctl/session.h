// One run of a command: the core (core/) over the console loop, shown the system's devices one
// by one through Candidates until it has taken the module asked for as the window takes its
// module, then its commands run as the window's buttons run them; what came of it is one outcome
// of the shared vocabulary (device/status.h) with its cause in stable English.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/exchange.h"
#include "ctl/candidates.h"
#include "ctl/command_line.h"
#include "device/status.h"
#include "hid/hid.h"
#include "loop/console/console.h"

namespace ctl {

// How long a pulse waits past its time for the module to come back when it has dropped off the
// bus, unless --wait says otherwise.
inline constexpr double kReplugGrace = 5;
// How long each exchange waits for another program's exchange with the module to end, unless
// --wait says otherwise: far longer than an exchange with a module that answers takes, and short
// enough for a script to be told soon that the module is busy.
inline constexpr double kLockWait = 5;

class Session {
 public:
  Session(const Options& options, loop::console::ConsoleLoop& console, hid::DeviceSystem& devices,
          const Writer& write);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result Run();
  // The exception being handled (call inside a catch block) as its "ql502ctl: " line.
  void ShowException();

 private:
  using Clock = loop::console::ConsoleLoop::Clock;

  // A device of an accepted maker as the core found it.
  struct Module {
    std::string identity, path;
    std::optional<std::uint32_t> id;  // none: not taken, or it did not give its ID
    status::Outcome outcome = status::Outcome::Done;
    std::string cause;  // why it was not taken
  };

  bool OneShot() const;
  bool Found() const;
  void OfferNow();
  void Offer(const std::vector<hid::DeviceInfo>& listed);
  void Change();
  void CheckRemoval();
  // What the window's USB_CONNECT and USB_DISCONNECT do, over the same core.
  void Arrival(hid::TJvHidDevice* device);
  void Removal(hid::TJvHidDevice* device);
  std::optional<Module> Judge(const hid::DeviceInfo& device);
  void Taken(Module module);
  void LetGo(const std::string& identity);
  Result Failure() const;
  Result Execute();
  Result List();
  Result Pulse();
  Result Watch();
  core::Exchange Exchange(hid::TJvHidDevice* device);
  // Runs a command of the core on the module taken, as a press of the window's button runs:
  // from the loop, its texts shown.
  status::Result Press(const std::function<status::Result(core::Exchange)>& command);
  status::Result Switch(bool on);
  Result Pressed(const status::Result& result) const;
  Result Unconfirmed(const status::Result& result) const;
  // Shows the text of what came of a step, as the window's status line shows it.
  void Show(const status::Result& result);
  void Print(const std::string& line);
  void Event(std::string_view what, const Module& module);
  void Say(const std::string& text);
  void Release(const std::vector<std::string>& texts);

  Options o_;
  loop::console::ConsoleLoop& console_;
  const Writer& write_;
  hid::DeviceSystem& devices_;
  Candidates view_;  // outlives the controller, which holds connections made through it
  std::unique_ptr<hid::DeviceController> controller_;

  core::Module module_;  // held as the window holds its module
  std::chrono::milliseconds lock_wait_{};
  core::Progress failed_ = [this](status::Step step) { Show({status::Outcome::Done, step, {}}); };
  std::optional<core::Taking> taking_;  // what came of the device offered last
  std::string taking_identity_;         // which it was

  bool offering_ = true;
  bool holding_ = false;  // the texts of a device being judged wait in held_
  std::vector<std::string> held_;
  std::string open_failure_;  // the system's words for the device being judged
  std::optional<Module> chosen_;
  std::vector<Module> seen_;               // every device of an accepted maker judged, in order
  std::map<std::string, Module> watched_;  // watch: the modules present, by identity
  std::uint64_t events_ = 0;
  std::optional<Result> output_failed_;
};

}  // namespace ctl
