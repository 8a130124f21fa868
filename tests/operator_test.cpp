/*
 * Presses the window's buttons with a fake device system behind them and checks the status texts,
 * the reports sent and the number of transfers. A test usually plugs in a fake module, starts the
 * window and clears the module's counters, so that later counts cover the presses alone.
 * Parameterised suites run one body over rows of failing transfers, unusable devices or port
 * values. The shared pointer to the plugged module lets a test change its port or queued outcomes
 * while the window runs.
 */
#include <cstdio>

#include "fixture.h"

namespace {

using device::TReport;
using hid::fake::FakeModule;
using hid::fake::Outcome;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

const char kOn[] = "Нагрузка включена";
const char kOff[] = "Нагрузка отключена";

class Operator : public MainFixture {
 protected:
  // Plug comes before Start so that the module is found at start-up. The counters are cleared
  // last, since start-up makes transfers of its own.
  std::shared_ptr<FakeModule> ReadyModule(FakeModule m = SaneModule()) {
    auto module = devices.Plug(std::move(m));
    Start();
    EXPECT_TRUE(Ready());
    Reset(*module);
    return module;
  }
  static void Reset(FakeModule& m) {
    m.writes_made = m.reads_made = 0;
    m.sent.clear();
  }
  // Keeps the earlier count as an index and copies the tail after the click, so start-up texts
  // cannot satisfy a check. With 2 texts before and 6 after, it returns the last 4.
  std::vector<std::string> TextsOfPress(forms::TButton* button) {
    std::size_t before = Texts().size();
    Click(button);
    return {Texts().begin() + static_cast<long>(before), Texts().end()};
  }
};

TEST_F(Operator, OnAndOffSwitchTheLoadInOneExchange) {
  auto module = ReadyModule();
  Click(form->STATE_ON);
  EXPECT_EQ(Status(), kOn);
  EXPECT_EQ(module->port, 0x00);
  // The last byte of the set report is the port value, 0x00 for on and 0x19 for off, and the
  // module's port must end up holding it.
  EXPECT_EQ(module->sent.back(), (TReport{0, 0xE7, 0x00}));
  EXPECT_EQ(std::make_pair(module->writes_made, module->reads_made), std::make_pair(1, 1));

  Click(form->STATE_OFF);
  EXPECT_EQ(Status(), kOff);
  EXPECT_EQ(module->port, 0x19);
  EXPECT_EQ(module->sent.back(), (TReport{0, 0xE7, 0x19}));
  EXPECT_EQ(std::make_pair(module->writes_made, module->reads_made), std::make_pair(2, 2));
}

// The outcomes to queue in the module before a press, and the transfers expected from that press.
struct FailingPress {
  const char* name;
  std::vector<Outcome> writes, reads;
  int writes_made, reads_made;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type.
void PrintTo(const FailingPress& c, std::ostream* os) {
  *os << c.name;
}

class FailedOn : public Operator, public ::testing::WithParamInterface<FailingPress> {};

TEST_P(FailedOn, EndsWithTheWriteFailureAndNeverTheSuccessText) {
  const FailingPress& c = GetParam();
  auto module = ReadyModule();
  module->strict = true;
  module->writes.assign(c.writes.begin(), c.writes.end());
  module->reads.assign(c.reads.begin(), c.reads.end());
  std::vector<std::string> texts = TextsOfPress(form->STATE_ON);
  EXPECT_EQ(texts.back(), "Ошибка записи PORT");
  EXPECT_THAT(texts, Not(Contains(kOn)));
  EXPECT_EQ(module->writes_made, c.writes_made);
  EXPECT_EQ(module->reads_made, c.reads_made);
  EXPECT_TRUE(Ready());  // a failed command changes no state
}

const Outcome R = Outcome::Real(), F = Outcome::Fail();
// A press for on sends 0x00, so an answer carrying 0x19 does not confirm it, and the window starts
// another attempt.
const Outcome kUnconfirmed = Outcome::Answer({0, 0xE7, 0x19, 0x19});

// A press makes up to three attempts of one write each. A failed write skips the reading, hence 3
// and 0; an unconfirming answer ends its attempt, hence 3 and 3; a failed read is tried three
// times within an attempt, hence 3 writes and 3 x 3 = 9 reads.
INSTANTIATE_TEST_SUITE_P(
    Presses, FailedOn,
    ::testing::Values(
        FailingPress{
            "AllAnswersUnconfirmed", {R, R, R}, {kUnconfirmed, kUnconfirmed, kUnconfirmed}, 3, 3},
        FailingPress{"AllWritesFail", {F, F, F}, {}, 3, 0},
        FailingPress{"AllReadsFail", {R, R, R}, std::vector<Outcome>(9, F), 3, 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Operator, ASecondAttemptConfirmedEndsWithTheSuccessText) {
  auto module = ReadyModule();
  // Just one wrong answer is queued. The second attempt finds the queue empty and gets the
  // module's own reply, which confirms the press.
  module->reads = {kUnconfirmed};
  Click(form->STATE_ON);
  EXPECT_EQ(Status(), kOn);
  EXPECT_EQ(module->writes_made, 2);
}

// No usable device: every attempt fails at its write, with no device access.
struct Unusable {
  const char* name;
  std::function<void(Operator&, hid::fake::FakeSystem&)> reach;
};

void PrintTo(const Unusable& c, std::ostream* os) {
  *os << c.name;
}

class WithoutDevice : public Operator, public ::testing::WithParamInterface<Unusable> {};

TEST_P(WithoutDevice, EveryButtonEndsWithItsFailureText) {
  GetParam().reach(*this, devices);
  struct Row {
    forms::TButton* button;
    const char* failure;
  };
  for (Row row :
       {Row{form->STATE_ON, "Ошибка записи PORT"}, Row{form->STATE_OFF, "Ошибка записи PORT"},
        Row{form->STATE_READ, "Ошибка чтения PORT"}}) {
    std::vector<std::string> texts = TextsOfPress(row.button);
    // Three attempts each report their failed write, then the command adds its own text. Reading
    // the port also starts with a write, so its first three texts are the same.
    EXPECT_EQ(texts, (std::vector<std::string>{"Ошибка записи в USB-устройство",
                                               "Ошибка записи в USB-устройство",
                                               "Ошибка записи в USB-устройство", row.failure}));
    EXPECT_FALSE(Ready());
  }
  EXPECT_THAT(toolkit.Errors(), IsEmpty());  // no exception left a handler
}

INSTANTIATE_TEST_SUITE_P(States, WithoutDevice,
                         ::testing::Values(Unusable{"NoDeviceSinceStart",
                                                    [](Operator& t, auto&) { t.Start(); }},
                                           Unusable{"AfterRemoval",
                                                    [](Operator& t, hid::fake::FakeSystem& d) {
                                                      auto m = d.Plug(SaneModule());
                                                      t.Start();
                                                      d.Unplug(m);
                                                      t.Notice();
                                                      m->strict = true;  // nothing may reach it now
                                                      m->writes_made = m->reads_made = 0;
                                                    }},
                                           Unusable{"AfterOpenFailure",
                                                    [](Operator& t, hid::fake::FakeSystem& d) {
                                                      FakeModule m = SaneModule();
                                                      m.openable = false;
                                                      d.Plug(std::move(m));
                                                      t.Start();
                                                    }},
                                           Unusable{"AfterWrongFamily",
                                                    [](Operator& t, hid::fake::FakeSystem& d) {
                                                      FakeModule m = SaneModule();
                                                      m.family = 0x2D;
                                                      auto shared = d.Plug(std::move(m));
                                                      t.Start();
                                                      // Set only after Start, because the window must
                                                      // exchange reports with the module to learn its
                                                      // family.
                                                      shared->strict = true;
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Operator, APressAfterAFailedIdReadingReachesTheModule) {
  FakeModule m = SaneModule();
  // The first read succeeds and gives the family; the nine failures then use up three attempts of
  // three reads for the ID. That empties the queue, so the later press gets real answers.
  m.reads = {R};
  m.reads.insert(m.reads.end(), 9, F);
  auto module = ReadyModule(std::move(m));
  ASSERT_EQ(Status(), "Ошибка чтения ID устройства");
  Click(form->STATE_ON);
  EXPECT_EQ(Status(), kOn);
  EXPECT_EQ(module->writes_made, 1);
}

TEST_F(Operator, ReadShowsWhatTheModuleReportsNotWhatWasSent) {
  auto module = ReadyModule();
  Click(form->STATE_OFF);
  ASSERT_EQ(Status(), kOff);
  module->port = 0x00;  // switched on by hand at the module
  Click(form->STATE_READ);
  EXPECT_EQ(Status(), kOn);
  Click(form->STATE_READ);  // a second press runs the whole exchange again
  EXPECT_EQ(module->writes_made, 3);
  EXPECT_EQ(module->sent.back(), (TReport{0, 0x7E}));
}

struct Reading {
  std::uint8_t port;
  const char* status;
};

// The conversion to int matters: a std::uint8_t would be streamed as a character.
void PrintTo(const Reading& c, std::ostream* os) {
  *os << "port " << int{c.port};
}

class Read : public Operator, public ::testing::WithParamInterface<Reading> {};

// Only 0x19 reads as off; 0x00 and every other value as on.
TEST_P(Read, ShowsTheStateOfThePortValueRead) {
  auto module = ReadyModule();
  module->port = GetParam().port;
  Click(form->STATE_READ);
  EXPECT_EQ(Status(), GetParam().status);
  // Comparing the whole log shows that a read press sends its one request and no command that
  // could switch the load.
  EXPECT_EQ(module->sent, (std::vector<TReport>{{0, 0x7E}}));
}

// 0x18 and 0x1A are the neighbours of 0x19, and 0xFF has all its bits set, so a range or bit-mask
// test in place of the exact comparison would fail here.
INSTANTIATE_TEST_SUITE_P(Values, Read,
                         ::testing::Values(Reading{0x19, kOff}, Reading{0x00, kOn},
                                           Reading{0x01, kOn}, Reading{0x18, kOn},
                                           Reading{0x1A, kOn}, Reading{0xFF, kOn}),
                         [](const auto& info) {
                           char name[8];
                           std::snprintf(name, sizeof name, "0x%02X", info.param.port);
                           return std::string(name);
                         });

TEST_F(Operator, CommandsGoToTheFirstModuleWhenASecondArrives) {
  auto first = ReadyModule();
  FakeModule second = SaneModule();
  second.path = "/dev/hidraw1";
  second.may_open = false;
  devices.Plug(std::move(second));
  Notice();
  Click(form->STATE_ON);
  EXPECT_EQ(Status(), kOn);
  // The counters were cleared before the second module arrived, so this one write is the press
  // itself: the arrival caused no new exchange with the first module.
  EXPECT_EQ(first->writes_made, 1);
}

// The product page: an https address of the shop's search, with exactly one query key, "search",
// which names the product.
void ExpectProductAddress(const std::string& url) {
  const std::string scheme = "https://";
  ASSERT_EQ(url.substr(0, scheme.size()), scheme) << url;
  std::string rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/'), question = rest.find('?');
  ASSERT_NE(slash, std::string::npos) << url;
  ASSERT_NE(question, std::string::npos) << url;
  EXPECT_GT(slash, 0u) << "a host: " << url;
  // With "h/search/?search=x" as the rest, slash is 1 and question is 9, so the 8 characters of
  // the path are compared.
  EXPECT_EQ(rest.substr(slash, question - slash), "/search/") << url;
  std::string query = rest.substr(question + 1);
  EXPECT_EQ(query.find_first_of("&;#"), std::string::npos) << "one query key only: " << url;
  std::size_t equals = query.find('=');
  ASSERT_NE(equals, std::string::npos) << url;
  EXPECT_EQ(query.substr(0, equals), "search") << url;
  // For "search=x" equals is 6 and the size 8, which exceeds 7; a bare "search=" has size 7 and
  // fails.
  EXPECT_GT(query.size(), equals + 1) << "a product to search for: " << url;
}

class Info : public Operator, public ::testing::WithParamInterface<bool> {};

TEST_P(Info, OpensTheAddressOncePerPressAndTouchesNothingElse) {
  bool module = GetParam();
  std::shared_ptr<FakeModule> m;
  if (module) {
    m = ReadyModule();
    m->strict = true;  // no transfer may happen
  } else {
    Start();
  }
  // Taken before the presses, because the information button must leave the status and the device
  // as they were, with or without a module.
  std::string status = Status();
  hid::TJvHidDevice* dev = Dev();
  Click(form->WWW);
  Click(form->WWW);
  ASSERT_EQ(toolkit.Urls().size(), 2u);
  EXPECT_EQ(toolkit.Urls()[0], toolkit.Urls()[1]);
  ExpectProductAddress(toolkit.Urls()[0]);
  EXPECT_EQ(Status(), status);
  EXPECT_EQ(Ready(), module);
  EXPECT_EQ(Dev(), dev);
}

INSTANTIATE_TEST_SUITE_P(Module, Info, ::testing::Bool());

TEST_F(Operator, AFailureToOpenTheAddressIsNotReported) {
  Start();
  toolkit.fail_open_url = true;
  std::size_t texts = Texts().size();
  Click(form->WWW);
  // The fake toolkit records the address even when opening it fails, so this proves that the
  // attempt was made.
  EXPECT_EQ(toolkit.Urls().size(), 1u);
  EXPECT_EQ(Texts().size(), texts);
  EXPECT_THAT(toolkit.Errors(), IsEmpty());
}

}  // namespace
