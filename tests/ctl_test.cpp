// ql502ctl through the fake module: the exit-code table, the choice of a module by its ID, and
// the waits (--wait, pulse, watch) on the console loop, the real event loop, interrupted by real
// signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "device/status.h"
#include "doc_tables.h"
#include "fixture.h"

namespace {

using hid::fake::FakeModule;
using hid::fake::Outcome;
using loop::console::Stream;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

FakeModule Module(std::uint32_t id, std::string path) {
  FakeModule m = SaneModule();
  m.id = id;
  m.path = std::move(path);
  return m;
}

// The command codes of the requests a module was sent, with their values.
std::vector<std::pair<int, int>> Requests(const FakeModule& m) {
  std::vector<std::pair<int, int>> requests;
  for (const auto& r : m.sent) requests.emplace_back(r[1], r[2]);
  return requests;
}

// The fake devices, counting the watches of their notices that are opened.
class Devices : public hid::fake::FakeSystem {
 public:
  std::unique_ptr<loop::Watch> WatchChanges(loop::EventLoop& loop,
                                            hid::ChangesHandler changed) override {
    ++watches;
    return FakeSystem::WatchChanges(loop, std::move(changed));
  }
  int watches = 0;
};

class Ctl : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_THAT(devices.violations, IsEmpty()); }

  // One run of the program; a test may run it several times over the same devices. Standard
  // output takes lines while `output_works`.
  int Run(std::vector<std::string> args) {
    devices.NewRun();
    return ctl::Run(args, console, devices, [this](Stream stream, std::string_view line) {
      if (stream == Stream::Output && !output_works) return false;
      (stream == Stream::Output ? out : err).emplace_back(line);
      return true;
    });
  }

  // Steps taken from the loop, one every 20 ms, while a command waits.
  std::unique_ptr<loop::Watch> Steps(std::vector<std::function<void()>> steps) {
    return console.Repeat(std::chrono::milliseconds(20),
                          [steps = std::move(steps), next = std::size_t{0}]() mutable {
                            if (next < steps.size()) steps[next++]();
                          });
  }
  void Notice() { devices.Notify(); }

  loop::console::ConsoleLoop console;
  Devices devices;
  std::vector<std::string> out, err;
  bool output_works = true;
};

// One row of the exit-code table: the modules present, the command line, what comes of it.
struct Row {
  const char* name;
  std::function<void(hid::fake::FakeSystem&)> plug;
  std::vector<std::string> args;
  int exit;
  std::vector<std::string> out;
  std::string last_err;  // the last line on standard error
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

class ExitCodes : public Ctl, public ::testing::WithParamInterface<Row> {};

void Sane(hid::fake::FakeSystem& d) {
  d.Plug(SaneModule());
}

// The identification's two writes go through, then every write of the command fails.
void Unconfirmed(hid::fake::FakeSystem& d) {
  FakeModule m = SaneModule();
  m.writes = {Outcome::Real(), Outcome::Real(), Outcome::Fail(), Outcome::Fail(), Outcome::Fail()};
  d.Plug(m);
}

TEST_P(ExitCodes, Table) {
  const Row& row = GetParam();
  row.plug(devices);
  EXPECT_EQ(Run(row.args), row.exit);
  EXPECT_EQ(out, row.out);
  if (!row.last_err.empty()) {
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), row.last_err);
  }
}

const char kNoModule[] = "ql502ctl: no module found";

INSTANTIATE_TEST_SUITE_P(
    Ctl, ExitCodes,
    ::testing::Values(
        Row{"OnConfirmed", Sane, {"on"}, 0, {}, "Нагрузка включена"},
        Row{"OffConfirmed", Sane, {"off"}, 0, {}, "Нагрузка отключена"},
        Row{"ReadOff", Sane, {"read"}, 0, {"off"}, "Нагрузка отключена"},
        Row{"ReadOn",
            [](auto& d) {
              FakeModule m = SaneModule();
              m.port = 0x01;  // only 0x19 is off
              d.Plug(m);
            },
            {"read"},
            0,
            {"on"},
            "Нагрузка включена"},
        Row{"Id", Sane, {"id"}, 0, {"1234"}, "USB-устройство ID=1234 подключено"},
        Row{"IdAsked", Sane, {"id", "--id", "1234"}, 0, {"1234"}, ""},
        Row{"PulseZero", Sane, {"pulse", "0"}, 0, {}, "Нагрузка отключена"},
        Row{"IsOnOff", Sane, {"is-on"}, 5, {}, ""},
        Row{"IsOnOn",
            [](auto& d) {
              FakeModule m = SaneModule();
              m.port = device::PORT_ON;
              d.Plug(m);
            },
            {"is-on"},
            0,
            {},
            "Нагрузка включена"},
        Row{"OnNotConfirmed",
            Unconfirmed,
            {"on"},
            1,
            {},
            "ql502ctl: not confirmed: the module did not confirm the switch"},
        Row{"ReadNotConfirmed",
            Unconfirmed,
            {"read"},
            1,
            {},
            "ql502ctl: not confirmed: the module did not report its state"},
        Row{"IsOnNotConfirmed",
            Unconfirmed,
            {"is-on"},
            1,
            {},
            "ql502ctl: not confirmed: the module did not report its state"},
        Row{"IsOnNotFound", [](auto&) {}, {"is-on"}, 2, {}, "ql502ctl: no module found"},
        Row{"NoAnswerToTheFamily",
            [](auto& d) {
              FakeModule m = SaneModule();
              m.source = [] { return Outcome::Fail(); };  // refuses every request
              d.Plug(m);
            },
            {"on"},
            1,
            {},
            "ql502ctl: the module did not answer"},
        Row{"IdUnreadable",
            [](auto& d) {
              FakeModule m = SaneModule();
              m.writes = {Outcome::Real(), Outcome::Fail(), Outcome::Fail(), Outcome::Fail()};
              d.Plug(m);
            },
            {"id"},
            1,
            {},
            "ql502ctl: the module did not give its ID"},
        Row{"NonePresent", [](auto&) {}, {"on"}, 2, {}, kNoModule},
        Row{"OnlyOtherMakers",
            [](auto& d) { d.Plug(OtherDevice(u"Another Maker")); },
            {"read"},
            2,
            {},
            kNoModule},
        Row{"WrongId",
            Sane,
            {"on", "--id", "99"},
            2,
            {},
            "ql502ctl: no module with the ID 99 (found: 1234)"},
        Row{"ListNone", [](auto&) {}, {"list"}, 2, {}, kNoModule},
        Row{"CannotOpen",
            [](auto& d) {
              FakeModule m = SaneModule();
              m.openable = false;
              d.Plug(m);
            },
            {"on"},
            3,
            {},
            ""},
        Row{"WrongFamily",
            [](auto& d) {
              FakeModule m = SaneModule();
              m.family = 0x2B;
              d.Plug(m);
            },
            {"on"},
            4,
            {},
            "ql502ctl: the device is not a module of the family"},
        Row{"BusyAtTheIdentification",
            [](auto& d) { d.Plug(SaneModule())->locked = true; },  // another program holds it
            {"on", "--wait", "0.05"},
            75,
            {},
            "ql502ctl: busy"},
        Row{"BusyAtTheCommand",
            [](auto& d) {
              using L = hid::Connection::Lock;
              FakeModule m = SaneModule();
              m.lock_tries = {L::Held, L::Held, L::Busy};  // the identification's, then none
              d.Plug(m);
            },
            {"read", "--wait", "0"},
            75,
            {},
            "ql502ctl: busy"},
        Row{"FreedWhileWaiting",
            [](auto& d) {
              FakeModule m = SaneModule();
              m.lock_tries = {hid::Connection::Lock::Busy, hid::Connection::Lock::Busy};
              d.Plug(m);
            },
            {"read"},
            0,
            {"off"},
            "Нагрузка отключена"},
        Row{"NoCommand", Sane, {}, 64, {}, ""}, Row{"UnknownCommand", Sane, {"toggle"}, 64, {}, ""},
        Row{"TwoCommands", Sane, {"on", "off"}, 64, {}, ""},
        Row{"BadId", Sane, {"on", "--id", "0x10"}, 64, {}, ""},
        Row{"IdTooLarge", Sane, {"on", "--id", "4294967296"}, 64, {}, ""},
        Row{"PulseWithoutSeconds", Sane, {"pulse"}, 64, {}, ""},
        Row{"NegativeWait", Sane, {"on", "--wait", "-1"}, 64, {}, ""},
        Row{"Version", Sane, {"--version"}, 0, {"ql502ctl " QL502_VERSION}, ""},
        Row{"VersionShort", Sane, {"-V"}, 0, {"ql502ctl " QL502_VERSION}, ""},
        Row{"QuietShort", Sane, {"-q", "read"}, 0, {"off"}, ""},
        Row{"IdWithEquals", Sane, {"id", "--id=1234"}, 0, {"1234"}, ""},
        Row{"WaitWithEquals", Sane, {"--wait=0.5", "read"}, 0, {"off"}, ""},
        Row{"OptionsEnded", Sane, {"-q", "--", "id"}, 0, {"1234"}, ""},
        Row{"PulseSecondsAfterTheEnd", Sane, {"--", "pulse", "0"}, 0, {}, ""},
        Row{"OptionAfterTheEnd", Sane, {"on", "--", "--quiet"}, 64, {}, ""},
        Row{"UnknownShortOption", Sane, {"-x", "on"}, 64, {}, ""},
        Row{"LoneDash", Sane, {"-", "on"}, 64, {}, ""},
        Row{"EmptyIdWithEquals", Sane, {"on", "--id="}, 64, {}, ""},
        Row{"ValueForAFlag", Sane, {"on", "--quiet=1"}, 64, {}, ""},
        Row{"WaitOverTheLimit", Sane, {"on", "--wait", "8640000.5"}, 64, {}, ""},
        Row{"WaitAtTheLimit", Sane, {"--wait", "08640000.000", "read"}, 0, {"off"}, ""},
        // Seconds under the smallest double are refused; a subnormal number of them is taken.
        Row{"WaitUnderflowingToZero",
            Sane,
            {"read", "--wait", "0." + std::string(400, '0') + "1"},
            64,
            {},
            ""},
        Row{"WaitSubnormal",
            Sane,
            {"read", "--wait", "0." + std::string(320, '0') + "5"},
            0,
            {"off"},
            ""},
        Row{"JsonForOn", Sane, {"on", "--json"}, 64, {}, ""},
        Row{"JsonForIsOn", Sane, {"is-on", "--json"}, 64, {}, ""},
        Row{"CountNotForRead", Sane, {"read", "--count", "1"}, 64, {}, ""},
        Row{"TimeoutNotForOn", Sane, {"on", "--timeout", "1"}, 64, {}, ""},
        Row{"WatchRefusesWait", Sane, {"watch", "--wait", "1"}, 64, {}, ""},
        Row{"CountZero", Sane, {"watch", "--count", "0"}, 64, {}, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Ctl, TheStatusTextsOfTheWindowInOrder) {
  devices.Plug(SaneModule());
  EXPECT_EQ(Run({"on"}), 0);
  EXPECT_THAT(err, ElementsAre("Программа запущена", "USB-устройство ID=1234 подключено",
                               "Нагрузка включена"));
}

// --quiet hides the status texts only: every failure still ends in its one cause line.
TEST_F(Ctl, QuietSilencesTheStatusTextsButNotTheCause) {
  auto m = devices.Plug(SaneModule());
  EXPECT_EQ(Run({"--quiet", "on"}), 0);
  EXPECT_THAT(err, IsEmpty());
  EXPECT_EQ(m->port, device::PORT_ON);
  devices.Unplug(m);
  EXPECT_EQ(Run({"on", "--quiet"}), 2);
  EXPECT_THAT(err, ElementsAre(kNoModule));
  err.clear();
  Unconfirmed(devices);
  EXPECT_EQ(Run({"on", "--quiet"}), 1);
  EXPECT_THAT(err, ElementsAre("ql502ctl: not confirmed: the module did not confirm the switch"));
}

TEST_F(Ctl, CannotOpenNamesTheNodeAndTheFix) {
  FakeModule m = SaneModule();
  m.openable = false;
  m.path = "/dev/hidraw3";
  devices.Plug(m);
  EXPECT_EQ(Run({"on", "--quiet"}), 3);
  ASSERT_EQ(err.size(), 1u);  // the system's reason and the fix in the one cause line
  EXPECT_THAT(err[0],
              ::testing::StartsWith("ql502ctl: cannot open /dev/hidraw3: Permission denied ("));
  EXPECT_THAT(err[0], ::testing::HasSubstr("udev rule"));
}

// The help, the manual page and the README give exactly the codes of the one table, and every
// command the program takes.
TEST_F(Ctl, HelpManualAndReadmeGiveTheExitCodesAndCommands) {
  std::set<int> table;
  for (const status::OutcomeInfo& row : status::Outcomes()) table.insert(row.exit);

  EXPECT_EQ(Run({"--help"}), 0);
  ASSERT_EQ(out.size(), 1u);
  std::string help = out[0].substr(out[0].find("\nExit codes:\n"));
  EXPECT_EQ(Codes(help, std::regex("\n  ([0-9]+) +[a-z]")), table);

  std::string man = Section(SourceFile("ctl/ql502ctl.1.in"), ".SH EXIT STATUS", ".SH ");
  ASSERT_FALSE(man.empty());
  EXPECT_EQ(Codes(man, std::regex("\n\\.TP\n\\.B ([0-9]+)\n")), table);

  // The README's section of ql502ctl: the bridge's codes have a table of their own.
  std::string readme = Section(SourceFile("README.md"), "## ql502ctl", "## ");
  ASSERT_FALSE(readme.empty());
  EXPECT_EQ(Codes(readme, std::regex("\n\\| ([0-9]+) \\|")), table);

  // Every command of the usage line has its entry in the manual page and a line in the README.
  std::string usage = out[0].substr(0, out[0].find('\n'));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(usage, m, std::regex("\\] (.*)$")));
  std::string commands = m[1];
  int count = 0;
  const std::regex word("[a-z-]+");
  for (std::sregex_iterator it(commands.begin(), commands.end(), word), end; it != end;
       ++it, ++count) {
    std::string command = it->str();
    if (command == "pulse") {
      EXPECT_THAT(SourceFile("ctl/ql502ctl.1.in"), HasSubstr("\n.BI pulse \" SECONDS\"\n"));
    } else {
      EXPECT_THAT(SourceFile("ctl/ql502ctl.1.in"), HasSubstr("\n.TP\n.B " + command + "\n"))
          << command;
    }
    EXPECT_THAT(readme, HasSubstr("\nql502ctl " + command + " ")) << command;
  }
  EXPECT_EQ(count, 8);  // on, off, read, is-on, id, list, watch, pulse
}

TEST_F(Ctl, UsageTouchesNoDevice) {
  devices.Plug(SaneModule());
  EXPECT_EQ(Run({"on", "--wait"}), 64);
  EXPECT_EQ(devices.listings, 0);
  EXPECT_THAT(err.back(), ::testing::StartsWith("usage: ql502ctl "));
}

TEST_F(Ctl, TheDeviceIsClosedAfterEveryCommand) {
  auto m = devices.Plug(SaneModule());
  for (const char* command : {"on", "off", "read", "id", "list"}) {
    EXPECT_EQ(Run({command}), 0) << command;
    EXPECT_EQ(m->connections, 0) << command;
  }
}

// --id: the other modules are opened only to read their IDs, are sent nothing else, and none
// of their texts is shown.
TEST_F(Ctl, IdChoosesAmongModules) {
  auto five = devices.Plug(Module(5, "/dev/hidraw0"));
  devices.Plug(OtherDevice(u"Another Maker", "/dev/hidraw1"));
  auto seven = devices.Plug(Module(7, "/dev/hidraw2"));
  EXPECT_EQ(Run({"on", "--id", "7"}), 0);
  EXPECT_EQ(seven->port, device::PORT_ON);
  EXPECT_EQ(five->port, device::PORT_OFF);
  EXPECT_THAT(Requests(*five), ElementsAre(std::pair{0x1D, 0}, std::pair{0x1D, 0}));
  EXPECT_EQ(five->connections, 0);
  EXPECT_THAT(err, ElementsAre("Программа запущена", "USB-устройство ID=7 подключено",
                               "Нагрузка включена"));

  // Without --id, the first module that answers, as the window takes it; the later ones are
  // not opened at all.
  seven->may_open = false;
  EXPECT_EQ(Run({"id"}), 0);
  EXPECT_THAT(out, ElementsAre("5"));
}

TEST_F(Ctl, IdPassesOverModulesTurnedAway) {
  FakeModule wrong = Module(1, "/dev/hidraw0");
  wrong.family = 0x2B;
  devices.Plug(wrong);
  FakeModule locked = Module(2, "/dev/hidraw1");
  locked.openable = false;
  devices.Plug(locked);
  devices.Plug(Module(3, "/dev/hidraw2"));
  EXPECT_EQ(Run({"id"}), 0);
  EXPECT_THAT(out, ElementsAre("3"));
  // Not found with another ID: the module that could not be opened may be it.
  EXPECT_EQ(Run({"id", "--id", "9"}), 3);
}

TEST_F(Ctl, ListsEveryModuleAndClosesThem) {
  auto five = devices.Plug(Module(5, "/dev/hidraw0"));
  devices.Plug(OtherDevice(u"Another Maker", "/dev/hidraw1"));
  auto seven = devices.Plug(Module(4294967295u, "/dev/hidraw2"));
  EXPECT_EQ(Run({"list"}), 0);
  EXPECT_THAT(out, ElementsAre("5\t/dev/hidraw0", "4294967295\t/dev/hidraw2"));
  EXPECT_THAT(err, ElementsAre("Программа запущена"));
  EXPECT_EQ(five->connections + seven->connections, 0);
  out.clear();
  EXPECT_EQ(Run({"list", "--id", "5"}), 0);
  EXPECT_THAT(out, ElementsAre("5\t/dev/hidraw0"));
}

// A module plugged in during --wait is taken as its notice comes: no polling in between.
TEST_F(Ctl, WaitTakesAModuleThatArrives) {
  std::shared_ptr<FakeModule> m;
  auto steps = Steps({[] {},
                      [&] {
                        m = devices.Plug(SaneModule());
                        Notice();
                      }});
  int listings_before = devices.listings;
  EXPECT_EQ(Run({"read", "--wait", "1000"}), 0);
  EXPECT_THAT(out, ElementsAre("off"));
  // The controller's first notice, the first offer, the arrival's notice and its offer.
  EXPECT_LE(devices.listings - listings_before, 4);
}

TEST_F(Ctl, WaitGivesUp) {
  EXPECT_EQ(Run({"on", "--wait", "0.05"}), 2);
  FakeModule other = Module(5, "/dev/hidraw0");
  auto steps = Steps({[&] {
    devices.Plug(other);
    Notice();
  }});
  EXPECT_EQ(Run({"on", "--id", "7", "--wait", "0.2"}), 2);
  EXPECT_EQ(err.back(), "ql502ctl: no module with the ID 7 (found: 5)");
}

// Each signal that ends a wait, and the code of a process that dies of it.
const std::pair<int, int> kSignals[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};

TEST_F(Ctl, AnInterruptEndsTheWaitWithTheSignalsCode) {
  for (auto [signal_, code] : kSignals) {
    int signal = signal_;  // a copy a lambda can take
    err.clear();
    auto steps = Steps({[signal = signal] { raise(signal); }});
    EXPECT_EQ(Run({"on", "--wait", "1000"}), code) << signal;
    EXPECT_EQ(console.Interrupted(), signal);
    EXPECT_EQ(err.back(), "ql502ctl: interrupted while waiting for a module") << signal;
  }
}

// Signals right behind each other: the first that only ends (SIGINT, SIGTERM) gives the code,
// ahead of a SIGHUP whichever came first.
TEST_F(Ctl, OfSignalsBackToBackTheFirstThatOnlyEndsGivesTheCode) {
  struct Case {
    std::vector<int> raised;
    int code;
  };
  for (const Case& c : {Case{{SIGHUP, SIGTERM}, 143}, Case{{SIGTERM, SIGHUP}, 143},
                        Case{{SIGHUP, SIGINT, SIGTERM}, 130}, Case{{SIGHUP, SIGHUP}, 129}}) {
    auto steps = Steps({[&] {
      for (int signal : c.raised) raise(signal);
    }});
    EXPECT_EQ(Run({"on", "--wait", "1000"}), c.code) << c.code;
    EXPECT_EQ(console.Interrupted(), c.code - 128);
  }
}

// A signal that comes while a transfer is under way (a module that hangs keeps each read for the
// kernel's 5 s): that transfer ends, and nothing more of the command is sent or read, so a
// request already sent is never sent again.
TEST_F(Ctl, AnInterruptDuringAnExchangeEndsItAfterTheTransferUnderWay) {
  for (auto [signal, code] : kSignals) {
    err.clear();
    auto m = devices.Plug(SaneModule());
    m->trace.clear();
    // Transfers 1 to 4 identify the module; the 5th is the command's write.
    m->source = [transfers = 0, signal = signal]() mutable {
      if (++transfers == 5) raise(signal);
      return Outcome::Real();
    };
    EXPECT_EQ(Run({"on"}), code) << signal;
    EXPECT_EQ(m->trace, "LWRULWRULWU") << signal;
    EXPECT_EQ(m->connections, 0);
    EXPECT_EQ(err.back(),
              "ql502ctl: interrupted: not confirmed: the module did not confirm the switch")
        << signal;
    devices.Unplug(m);
  }
}

TEST_F(Ctl, PulseSwitchesOffWhenInterrupted) {
  for (auto [signal_, code] : {kSignals[1], kSignals[2]}) {
    int signal = signal_;  // a copy a lambda can take
    auto m = devices.Plug(SaneModule());
    auto steps =
        Steps({[&] { EXPECT_EQ(m->port, device::PORT_ON); }, [signal = signal] { raise(signal); }});
    EXPECT_EQ(Run({"pulse", "1000"}), code) << signal;
    EXPECT_EQ(m->port, device::PORT_OFF);
    EXPECT_EQ(m->connections, 0);
    EXPECT_THAT(Requests(*m), ElementsAre(std::pair{0x1D, 0}, std::pair{0x1D, 0},
                                          std::pair{0xE7, 0x00}, std::pair{0xE7, 0x19}));
    EXPECT_EQ(err.back(), "ql502ctl: interrupted");
    devices.Unplug(m);
  }
}

TEST_F(Ctl, PulseSwitchesOffAfterAnOnNotConfirmed) {
  FakeModule m = SaneModule();
  m.writes = {Outcome::Real(), Outcome::Real(), Outcome::Fail(), Outcome::Fail(), Outcome::Fail()};
  auto module = devices.Plug(m);
  EXPECT_EQ(Run({"pulse", "1000"}), 1);  // no wait after the failure
  EXPECT_EQ(module->sent.back()[1], device::CMD_SET_PORT);
  EXPECT_EQ(module->sent.back()[2], device::PORT_OFF);
  ASSERT_GE(err.size(), 2u);
  EXPECT_THAT(std::vector(err.end() - 2, err.end()),
              ElementsAre("Нагрузка отключена",
                          "ql502ctl: not confirmed: the module did not confirm the switch"));
}

// The module drops off the bus during the pulse and comes back as a new plug-in with the same
// ID: the off goes to the plug-in that is there.
TEST_F(Ctl, PulseSwitchesOffTheModuleThatCameBack) {
  devices.log_transfers = true;
  auto m = devices.Plug(SaneModule());
  std::string first;
  auto steps = Steps({[&] {
                        first = m->identity;
                        devices.Unplug(m);
                        Notice();
                      },
                      [&] {
                        devices.Plug(m);
                        Notice();
                      },
                      [] { raise(SIGTERM); }});
  EXPECT_EQ(Run({"pulse", "1000"}), 143);
  EXPECT_NE(m->identity, first);
  ASSERT_FALSE(devices.transfers.empty());
  const auto& last = devices.transfers.back();
  EXPECT_EQ(last.identity, m->identity);
  EXPECT_EQ(m->port, device::PORT_OFF);
  EXPECT_EQ(m->sent.back()[2], device::PORT_OFF);
  EXPECT_EQ(m->connections, 0);
  EXPECT_THAT(err, ::testing::Contains("USB-устройство извлечено"));
}

// An off that fails because the module is going: it is sent again once the module is back.
TEST_F(Ctl, PulseWaitsForTheModuleWhenTheOffIsDue) {
  FakeModule script = SaneModule();
  script.writes = {Outcome::Real(), Outcome::Real(), Outcome::Real(),
                   Outcome::Fail(), Outcome::Fail(), Outcome::Fail()};
  auto m = devices.Plug(script);
  auto steps = Steps({[&] {
                        devices.Unplug(m);
                        Notice();
                      },
                      [&] {
                        devices.Plug(m);
                        Notice();
                      }});
  EXPECT_EQ(Run({"pulse", "0", "--wait", "1000"}), 0);
  EXPECT_EQ(m->port, device::PORT_OFF);
  EXPECT_EQ(err.back(), "Нагрузка отключена");
}

TEST_F(Ctl, PulseSaysTheLoadMayStillBeOn) {
  FakeModule script = SaneModule();
  script.writes = {Outcome::Real(), Outcome::Real(), Outcome::Real(),
                   Outcome::Fail(), Outcome::Fail(), Outcome::Fail()};
  auto m = devices.Plug(script);
  EXPECT_EQ(Run({"pulse", "0", "--wait", "0.05"}), 1);  // it stays, and does not confirm
  EXPECT_EQ(m->port, device::PORT_ON);
  EXPECT_EQ(err.back(),
            "ql502ctl: the load may still be on: not confirmed: the module did not confirm the "
            "switch");

  m->writes = script.writes;
  m->port = device::PORT_OFF;
  auto steps = Steps({[&] {
                        devices.Unplug(m);
                        Notice();
                      },
                      [] { raise(SIGTERM); }});
  EXPECT_EQ(Run({"pulse", "0", "--wait", "1000"}), 143);  // it has gone, and the wait is ended
  EXPECT_EQ(err.back(), "ql502ctl: the load may still be on: the module has gone");
}

TEST_F(Ctl, WatchPrintsRemovalsAndArrivals) {
  auto m = devices.Plug(SaneModule());
  auto steps = Steps({[&] {
                        devices.Unplug(m);
                        Notice();
                      },
                      [&] {
                        devices.Plug(m);
                        Notice();
                      },
                      [] { raise(SIGINT); }});
  EXPECT_EQ(Run({"watch"}), 130);
  EXPECT_THAT(out, ElementsAre("attached 1234", "removed 1234", "attached 1234"));
  EXPECT_THAT(err, ElementsAre("Программа запущена", "USB-устройство ID=1234 подключено",
                               "USB-устройство ID=1234 подключено", "ql502ctl: interrupted"));
  EXPECT_EQ(m->connections, 0);
}

// Every module is followed; with --id only that one is reported.
TEST_F(Ctl, WatchFollowsEveryModule) {
  auto five = devices.Plug(Module(5, "/dev/hidraw0"));
  std::shared_ptr<FakeModule> seven;
  auto steps = Steps({[&] {
                        seven = devices.Plug(Module(7, "/dev/hidraw1"));
                        Notice();
                      },
                      [&] {
                        devices.Unplug(seven);
                        Notice();
                      },
                      [] { raise(SIGTERM); }});
  EXPECT_EQ(Run({"watch", "--id", "7"}), 143);
  EXPECT_THAT(out, ElementsAre("attached 7", "removed 7"));

  out.clear();
  auto six = devices.Plug(Module(6, "/dev/hidraw2"));
  FakeModule locked = Module(8, "/dev/hidraw3");
  locked.openable = false;
  steps = Steps({[&] {
                   devices.Unplug(five);
                   Notice();
                 },
                 [&] {
                   devices.Plug(locked);
                   Notice();
                 },
                 [] { raise(SIGTERM); }});
  EXPECT_EQ(Run({"watch"}), 143);
  EXPECT_THAT(out, ElementsAre("attached 5", "attached 6", "removed 5",
                               "turned-away /dev/hidraw3 cannot-open"));
  EXPECT_EQ(six->connections, 0);
}

TEST_F(Ctl, WatchEndsAfterCountOrTimeout) {
  devices.Plug(Module(5, "/dev/hidraw0"));
  devices.Plug(Module(6, "/dev/hidraw1"));
  EXPECT_EQ(Run({"watch", "--count", "1"}), 0);
  EXPECT_THAT(out, ElementsAre("attached 5"));
  out.clear();
  EXPECT_EQ(Run({"watch", "--timeout", "0.05"}), 0);
  EXPECT_THAT(out, ElementsAre("attached 5", "attached 6"));
  out.clear();
  std::shared_ptr<FakeModule> seven;
  auto steps = Steps({[&] {
    seven = devices.Plug(Module(7, "/dev/hidraw2"));
    Notice();
  }});
  EXPECT_EQ(Run({"watch", "--count=3", "--timeout=1000"}), 0);  // ends at the third event
  EXPECT_THAT(out, ElementsAre("attached 5", "attached 6", "attached 7"));
}

// A one-shot command takes what is present: one listing, and no watch of the notices.
TEST_F(Ctl, AOneShotListsOnceAndWatchesNothing) {
  devices.Plug(Module(5, "/dev/hidraw0"));
  devices.Plug(Module(6, "/dev/hidraw1"));
  for (const char* command : {"on", "off", "read", "is-on", "id", "list"}) {
    devices.listings = devices.watches = 0;
    Run({command, "--id", "6"});
    EXPECT_EQ(devices.listings, 1) << command;
    EXPECT_EQ(devices.watches, 0) << command;
  }
  devices.watches = 0;
  EXPECT_EQ(Run({"read", "--wait", "1"}), 0);
  EXPECT_EQ(devices.watches, 1);
}

// List shows every device of the accepted makers, with why one could not be taken; the most
// telling reason is the exit code.
TEST_F(Ctl, ListShowsTheModulesThatCannotBeTaken) {
  devices.Plug(Module(5, "/dev/hidraw0"));
  FakeModule locked = Module(6, "/dev/hidraw1");
  locked.openable = false;
  devices.Plug(locked);
  FakeModule other = Module(7, "/dev/hidraw2");
  other.family = 0x2B;
  devices.Plug(other);
  EXPECT_EQ(Run({"list", "--quiet"}), 3);
  EXPECT_THAT(out, ElementsAre("5\t/dev/hidraw0",
                               "-\t/dev/hidraw1\tcannot-open: cannot open /dev/hidraw1: Permission "
                               "denied",
                               "-\t/dev/hidraw2\tnot-identified: the device is not a module of the "
                               "family"));
  ASSERT_EQ(err.size(), 1u);
  EXPECT_THAT(err[0], ::testing::StartsWith("ql502ctl: cannot open /dev/hidraw1: "));
}

// Each line as Python's JSON parser reads it, written again with sorted keys.
std::vector<std::string> ParsedByPython(const std::vector<std::string>& lines) {
  // A file of this run's own: the machine may run this test in other builds at the same time.
  std::string path = ::testing::TempDir() + "ql502ctl_json_XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return {"mkstemp failed"};
  close(fd);
  {
    std::ofstream file(path);
    for (const std::string& line : lines) file << line << "\n";
  }
  std::string command =
      "python3 -c 'import json, sys\n"
      "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "  print(json.dumps(json.loads(line), sort_keys=True, ensure_ascii=False))' " +
      path + " 2>&1";
  std::vector<std::string> parsed;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {"popen failed"};
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    parsed.push_back(line);
  }
  if (pclose(pipe) != 0) parsed.push_back("python3 failed");
  std::remove(path.c_str());
  return parsed;
}

TEST_F(Ctl, JsonIsReadBackByAJsonParser) {
  EXPECT_EQ(Run({"list", "--json"}), 2);  // none: an empty array, and the code of none
  EXPECT_THAT(out, ElementsAre("[]"));
  out.clear();
  auto five = devices.Plug(Module(5, "/dev/hid\"raw\"\\0"));
  FakeModule locked = Module(6, "/dev/hidraw1");
  locked.openable = false;
  devices.Plug(locked);

  EXPECT_EQ(Run({"read", "--json", "--id", "5"}), 0);
  EXPECT_EQ(Run({"id", "--json", "--id", "5"}), 0);
  EXPECT_EQ(Run({"list", "--json"}), 3);
  EXPECT_THAT(ParsedByPython(out),
              ElementsAre(R"({"id": 5, "path": "/dev/hid\"raw\"\\0", "state": "off"})",
                          R"({"id": 5, "path": "/dev/hid\"raw\"\\0"})",
                          R"([{"id": 5, "outcome": "done", "path": "/dev/hid\"raw\"\\0"}, )"
                          R"({"cause": "cannot open /dev/hidraw1: Permission denied", )"
                          R"("outcome": "cannot-open", "path": "/dev/hidraw1"}])"));

  out.clear();
  auto steps = Steps({[&] {
                        devices.Unplug(five);
                        Notice();
                      },
                      [] { raise(SIGINT); }});
  EXPECT_EQ(Run({"watch", "--json"}), 130);
  EXPECT_THAT(ParsedByPython(out),
              ElementsAre(R"({"event": "attached", "id": 5, "path": "/dev/hid\"raw\"\\0"})",
                          R"({"cause": "cannot open /dev/hidraw1: Permission denied", )"
                          R"("event": "turned-away", "outcome": "cannot-open", )"
                          R"("path": "/dev/hidraw1"})",
                          R"({"event": "removed", "id": 5, "path": "/dev/hid\"raw\"\\0"})"));
}

// Results that cannot be written: exit 74 with its cause, also for the help and the version.
TEST_F(Ctl, OutputThatCannotBeWrittenIsExit74) {
  devices.Plug(SaneModule());
  output_works = false;
  for (std::vector<std::string> args : {std::vector<std::string>{"read"},
                                        {"id"},
                                        {"list"},
                                        {"read", "--json"},
                                        {"--help"},
                                        {"-V"},
                                        {"watch", "--timeout", "1000"}}) {
    err.clear();
    EXPECT_EQ(Run(args), 74) << args[0];
    ASSERT_FALSE(err.empty());
    EXPECT_THAT(err.back(), ::testing::StartsWith("ql502ctl: cannot write to standard output"))
        << args[0];
  }
  err.clear();
  EXPECT_EQ(Run({"on"}), 0);  // nothing to write
}

// The notices that say what changed are applied as the window applies them: a replug whose
// removal notice was lost is still a removal and an arrival.
TEST_F(Ctl, WatchTakesAReplugWhoseRemovalWasLost) {
  auto m = devices.Plug(SaneModule());
  auto steps = Steps({[&] {
                        devices.Unplug(m);  // no notice
                        devices.Arrive(m);
                      },
                      [&] { devices.Leave(m); }, [] { raise(SIGINT); }});
  EXPECT_EQ(Run({"watch"}), 130);
  EXPECT_THAT(out, ElementsAre("attached 1234", "removed 1234", "attached 1234", "removed 1234"));
  EXPECT_EQ(m->connections, 0);
}

}  // namespace
