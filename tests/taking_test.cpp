// One table of modules, each the sane module changed in one field: the window, ql502ctl and the
// bridge take or turn each away alike, with the same outcome, the same failed step and the same
// status texts, since all three take a module through the one core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "device/status.h"
#include "fixture.h"
#include "mqtt/bridge.h"
#include "mqtt_lanes.h"

namespace {

using hid::fake::FakeModule;
using hid::fake::Outcome;
using status::Step;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr std::chrono::milliseconds kLockWait{50};

struct TakeRow {
  const char* name;
  std::function<void(FakeModule&)> change;  // from the sane module
  bool held;                                // the window holds it afterwards
  std::optional<status::Result> taken;      // none: left alone, as another maker's device
};

void PrintTo(const TakeRow& row, std::ostream* os) {
  *os << row.name;
}

const Outcome F = Outcome::Fail(), R = Outcome::Real();
constexpr std::uint32_t kId = 1234;  // the sane module's

class Taking : public MainFixture, public ::testing::WithParamInterface<TakeRow> {
 protected:
  FakeModule Module() const {
    FakeModule m = SaneModule();
    GetParam().change(m);
    return m;
  }
  // The window, started before the module arrives.
  void Window() {
    Start();
    form->LOCK_WAIT = kLockWait;
    devices.Plug(Module());
    Notice();
  }
  // `ql502ctl id`: its exit code, its ID line, and its standard error.
  int Ctl(std::vector<std::string>& out, std::vector<std::string>& err) {
    loop::console::ConsoleLoop console;
    hid::fake::FakeSystem devices;
    FailOnRefusal(devices);
    devices.Plug(Module());
    std::vector<std::string> args{"id", "--wait", "0.05"};  // kLockWait
    return ctl::Run(args, console, devices,
                    [&](loop::console::Stream stream, std::string_view line) {
                      (stream == loop::console::Stream::Output ? out : err).emplace_back(line);
                      return true;
                    });
  }
  // The bridge's log after the module arrived, and the IDs it serves.
  std::vector<std::string> Bridge(std::vector<std::uint32_t>& served) {
    forms::headless::HeadlessToolkit loop;
    hid::fake::FakeSystem devices;
    FailOnRefusal(devices);
    mqtt::Options options;
    options.client_id = "ql502-taking";
    NoBroker broker;
    std::vector<std::string> log;
    LoopLanes lanes(loop, devices);
    mqtt::Bridge bridge(
        options, loop, devices, lanes, broker,
        [&](const std::string& line) { log.push_back(line); }, "1.0.0");
    bridge.LockWait = kLockWait;
    loop.ProcessMessages();
    devices.Arrive(Module());
    loop.SignalReadable(devices.NoticeFd());
    loop.ProcessMessages();
    served = bridge.Present();
    return log;
  }

 private:
  class NoBroker : public mqtt::Broker {
   public:
    void Publish(const std::string&, const std::string&, bool) override {}
    void Publish(const std::string&, const std::string&, const mqtt::V5Reply&) override {}
    void Subscribe(const std::string&) override {}
    bool Connected() const override { return false; }
  };
};

TEST_P(Taking, IsAlikeInEveryProgram) {
  const TakeRow& row = GetParam();

  // The window: its texts are the start-up's, then the taking's, ending in the step's.
  Window();
  const std::vector<std::string>& texts = Texts();
  EXPECT_EQ(Ready(), row.held);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), status::Text(Step::Started));
  std::string last = status::Text(Step::Started);
  if (row.taken && row.taken->step)
    last = status::Text(*row.taken->step, row.taken->id.value_or(0));
  EXPECT_EQ(texts.back(), last);
  EXPECT_EQ(TMainAccess::LOCK_REFUSED(*form),
            row.taken && row.taken->outcome == status::Outcome::Busy);

  // ql502ctl: the same texts in the same order, then the exit code of the same outcome.
  std::vector<std::string> out, err;
  int exit = Ctl(out, err);
  status::Outcome outcome = row.taken ? row.taken->outcome : status::Outcome::NotFound;
  EXPECT_EQ(exit, status::Info(outcome).exit);
  std::vector<std::string> shown;
  for (const std::string& line : err)
    if (!line.starts_with("ql502ctl: ")) shown.push_back(line);
  EXPECT_EQ(shown, texts);
  if (row.taken && row.taken->id) {
    EXPECT_EQ(out, std::vector<std::string>{std::to_string(*row.taken->id)});
  } else {
    EXPECT_TRUE(out.empty());
  }

  // The bridge serves a module it can name by its ID, and logs why it turned any other away:
  // the cause and the status text of the same failed step.
  std::vector<std::uint32_t> served;
  std::vector<std::string> log = Bridge(served);
  bool named = row.taken && row.taken->outcome == status::Outcome::Done;
  EXPECT_EQ(served, named ? std::vector<std::uint32_t>{kId} : std::vector<std::uint32_t>{});
  if (!row.taken) {
    EXPECT_TRUE(log.empty());
  } else if (row.taken->step && !named && row.taken->step != Step::OpenFailed) {
    EXPECT_THAT(log, Contains(HasSubstr("turned away: " + mqtt::Cause(*row.taken->step) + " (" +
                                        status::Text(*row.taken->step) + ")")));
  } else if (row.taken->outcome == status::Outcome::NotIdentified) {
    EXPECT_THAT(log, Contains(HasSubstr("turned away: another family")));
  } else if (row.taken->outcome == status::Outcome::CannotOpen) {
    EXPECT_THAT(log, Contains(HasSubstr("cannot open the module")));
  }
}

using O = status::Outcome;

INSTANTIATE_TEST_SUITE_P(
    Table, Taking,
    ::testing::Values(TakeRow{"Sane", [](FakeModule&) {}, true,
                              status::Result{O::Done, Step::Connected, kId}},
                      TakeRow{"AnotherMaker",
                              [](FakeModule& m) {
                                m.manufacturer = u"Another Maker";
                                m.may_open = false;
                              },
                              false, std::nullopt},
                      TakeRow{"CannotBeOpened", [](FakeModule& m) { m.openable = false; }, false,
                              status::Result{O::CannotOpen, Step::OpenFailed, {}}},
                      TakeRow{"DoesNotAnswer",
                              [](FakeModule& m) {
                                m.writes = {F, F, F};
                              },
                              false, status::Result{O::NotConfirmed, Step::FamilyFailed, {}}},
                      TakeRow{"AnotherFamily", [](FakeModule& m) { m.family = 0x2B; }, false,
                              status::Result{O::NotIdentified, {}, {}}},
                      TakeRow{"GivesNoId",
                              [](FakeModule& m) {
                                m.writes = {R, F, F, F};
                              },
                              true, status::Result{O::NotConfirmed, Step::IdFailed, {}}},
                      TakeRow{"KeptBusyByAnotherProgram", [](FakeModule& m) { m.locked = true; },
                              false, status::Result{O::Busy, Step::FamilyFailed, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
