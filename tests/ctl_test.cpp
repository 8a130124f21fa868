// ql502ctl through the fake module: the exit-code table, the choice of a module by its ID, and
// the waits (--wait, pulse, watch) on the console backend's real event loop, interrupted by real
// signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "device/status.h"
#include "fixture.h"

namespace {

using forms::console::Stream;
using hid::fake::FakeModule;
using hid::fake::Outcome;
using ::testing::ElementsAre;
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

class Ctl : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_THAT(devices.violations, IsEmpty()); }

  // One run of the program; a test may run it several times over the same devices.
  int Run(std::vector<std::string> args) {
    devices.NewRun();
    return ctl::Run(args, console, devices, [this](Stream stream, std::string_view line) {
      (stream == Stream::Output ? out : err).emplace_back(line);
      return true;
    });
  }

  // Steps taken from the loop, one every 20 ms, while a command waits.
  std::unique_ptr<forms::Watch> Steps(std::vector<std::function<void()>> steps) {
    return console.Repeat(std::chrono::milliseconds(20),
                          [steps = std::move(steps), next = std::size_t{0}]() mutable {
                            if (next < steps.size()) steps[next++]();
                          });
  }
  void Notice() { devices.Notify(); }

  forms::console::ConsoleToolkit console;
  hid::fake::FakeSystem devices;
  std::vector<std::string> out, err;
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
        Row{"OnNotConfirmed", Unconfirmed, {"on"}, 1, {}, "Ошибка записи PORT"},
        Row{"ReadNotConfirmed", Unconfirmed, {"read"}, 1, {}, "Ошибка чтения PORT"},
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
            "Ошибка чтения ID устройства"},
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
        Row{"NoCommand", Sane, {}, 64, {}, ""}, Row{"UnknownCommand", Sane, {"toggle"}, 64, {}, ""},
        Row{"TwoCommands", Sane, {"on", "off"}, 64, {}, ""},
        Row{"BadId", Sane, {"on", "--id", "0x10"}, 64, {}, ""},
        Row{"IdTooLarge", Sane, {"on", "--id", "4294967296"}, 64, {}, ""},
        Row{"PulseWithoutSeconds", Sane, {"pulse"}, 64, {}, ""},
        Row{"NegativeWait", Sane, {"on", "--wait", "-1"}, 64, {}, ""},
        Row{"Version", Sane, {"--version"}, 0, {"ql502ctl " QL502_VERSION}, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Ctl, TheStatusTextsOfTheWindowInOrder) {
  devices.Plug(SaneModule());
  EXPECT_EQ(Run({"on"}), 0);
  EXPECT_THAT(err, ElementsAre("Программа запущена", "USB-устройство ID=1234 подключено",
                               "Нагрузка включена"));
}

TEST_F(Ctl, QuietSilencesTheStatusTextsButNotTheErrors) {
  auto m = devices.Plug(SaneModule());
  EXPECT_EQ(Run({"--quiet", "on"}), 0);
  EXPECT_THAT(err, IsEmpty());
  EXPECT_EQ(m->port, device::PORT_ON);
  devices.Unplug(m);
  EXPECT_EQ(Run({"on", "--quiet"}), 2);
  EXPECT_THAT(err, ElementsAre(kNoModule));
}

TEST_F(Ctl, CannotOpenNamesTheNodeAndTheFix) {
  FakeModule m = SaneModule();
  m.openable = false;
  m.path = "/dev/hidraw3";
  devices.Plug(m);
  EXPECT_EQ(Run({"on", "--quiet"}), 3);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_THAT(err[0],
              ::testing::StartsWith("ql502ctl: the module at /dev/hidraw3 cannot be opened"));
  EXPECT_THAT(err[0], ::testing::HasSubstr("udev rule"));
}

std::string SourceFile(const std::string& path) {
  std::ifstream file(std::string(QL502_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The codes of the lines that match, the code the first group.
std::set<int> Codes(const std::string& text, const std::regex& line) {
  std::set<int> codes;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    codes.insert(std::stoi((*it)[1]));
  return codes;
}

// The help, the manual page and the README give exactly the codes of the one table.
TEST_F(Ctl, HelpManualAndReadmeGiveTheExitCodesOfTheTable) {
  std::set<int> table;
  for (const status::OutcomeInfo& row : status::Outcomes()) table.insert(row.exit);

  EXPECT_EQ(Run({"--help"}), 0);
  ASSERT_EQ(out.size(), 1u);
  std::string help = out[0].substr(out[0].find("\nExit codes:\n"));
  EXPECT_EQ(Codes(help, std::regex("\n  ([0-9]+) +[a-z]")), table);

  std::string man = SourceFile("ctl/ql502ctl.1.in");
  std::size_t start = man.find("\n.SH EXIT STATUS\n");
  ASSERT_NE(start, man.npos);
  man = man.substr(start, man.find("\n.SH ", start + 1) - start);
  EXPECT_EQ(Codes(man, std::regex("\n\\.TP\n\\.B ([0-9]+)\n")), table);

  std::string readme = SourceFile("README.md");
  ASSERT_FALSE(readme.empty());
  EXPECT_EQ(Codes(readme, std::regex("\n\\| ([0-9]+) \\|")), table);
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

TEST_F(Ctl, AnInterruptEndsTheWait) {
  auto steps = Steps({[] { raise(SIGINT); }});
  EXPECT_EQ(Run({"on", "--wait", "1000"}), 2);
}

TEST_F(Ctl, PulseSwitchesOffWhenInterrupted) {
  auto m = devices.Plug(SaneModule());
  auto steps = Steps({[&] { EXPECT_EQ(m->port, device::PORT_ON); }, [] { raise(SIGTERM); }});
  EXPECT_EQ(Run({"pulse", "1000"}), 0);
  EXPECT_EQ(m->port, device::PORT_OFF);
  EXPECT_EQ(m->connections, 0);
  EXPECT_THAT(Requests(*m), ElementsAre(std::pair{0x1D, 0}, std::pair{0x1D, 0},
                                        std::pair{0xE7, 0x00}, std::pair{0xE7, 0x19}));
}

TEST_F(Ctl, PulseSwitchesOffAfterAnOnNotConfirmed) {
  FakeModule m = SaneModule();
  m.writes = {Outcome::Real(), Outcome::Real(), Outcome::Fail(), Outcome::Fail(), Outcome::Fail()};
  auto module = devices.Plug(m);
  EXPECT_EQ(Run({"pulse", "1000"}), 1);  // no wait after the failure
  EXPECT_EQ(module->sent.back()[1], device::CMD_SET_PORT);
  EXPECT_EQ(module->sent.back()[2], device::PORT_OFF);
  EXPECT_EQ(err.back(), "Нагрузка отключена");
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
  EXPECT_EQ(Run({"watch"}), 0);
  EXPECT_THAT(out, ElementsAre("attached 1234", "removed 1234", "attached 1234"));
  EXPECT_THAT(err, ElementsAre("Программа запущена", "USB-устройство ID=1234 подключено",
                               "USB-устройство извлечено", "USB-устройство ID=1234 подключено"));
  EXPECT_EQ(m->connections, 0);
}

// With --id the watch follows that module only; when the module watched goes, another one
// present is taken next.
TEST_F(Ctl, WatchFollowsTheModuleAsked) {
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
  EXPECT_EQ(Run({"watch", "--id", "7"}), 0);
  EXPECT_THAT(out, ElementsAre("attached 7", "removed 7"));

  out.clear();
  auto six = devices.Plug(Module(6, "/dev/hidraw2"));
  steps = Steps({[&] {
                   devices.Unplug(five);
                   Notice();
                 },
                 [] { raise(SIGTERM); }});
  EXPECT_EQ(Run({"watch"}), 0);
  EXPECT_THAT(out, ElementsAre("attached 5", "removed 5", "attached 6"));
}

}  // namespace
