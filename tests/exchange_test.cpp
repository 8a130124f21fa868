/*
 * Checks single transfers between the window and a fake USB module: one write or read call, its
 * result, how many transfers the module sees, and the status text. ReadyModule brings the window
 * up with a module plugged in and then hands the module over to scripted outcomes. The cases hold
 * that a write is tried once and a read up to three times, and that a failing call adds its error
 * text once.
 */
#include "fixture.h"

namespace {

using device::TReport;
using hid::fake::FakeModule;
using hid::fake::Outcome;

const char kWriteError[] = "Ошибка записи в USB-устройство";
const char kReadError[] = "Ошибка чтения из USB-устройства";

class Exchange : public MainFixture {
 protected:
  // A ready module whose transfers from now on are exactly the scripted ones.
  std::shared_ptr<FakeModule> ReadyModule() {
    auto module = devices.Plug(SaneModule());
    Start();
    EXPECT_TRUE(Ready());
    // Becoming ready has already made transfers, so the counters restart at zero. Strict comes on
    // only now, because those earlier transfers had no script.
    module->writes_made = module->reads_made = 0;
    module->strict = true;
    return module;
  }
  long Count(const std::string& text) const {
    return std::count(Texts().begin(), Texts().end(), text);
  }
};

struct TransferCase {
  const char* name;
  bool device;  // a ready module; otherwise none since start
  bool write;   // USB_WRITE; otherwise USB_READ
  std::vector<Outcome> script;
  bool result;
  int calls;
  const char* error;  // the text the call adds, or null for none
};

void PrintTo(const TransferCase& c, std::ostream* os) {
  *os << c.name;
}

class Transfer : public Exchange, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(Transfer, GivesItsResultCallsAndText) {
  const TransferCase& c = GetParam();
  std::shared_ptr<FakeModule> module;
  if (c.device) {
    module = ReadyModule();
    auto& script = c.write ? module->writes : module->reads;
    script.assign(c.script.begin(), c.script.end());
    // A read case sends nothing beforehand, so the module's last request is put in place by hand.
    if (!c.write) module->request = TReport{0, 0x7E};
  } else {
    Start();
  }
  std::string before = Status();
  std::size_t texts = Texts().size();

  bool result = c.write ? TMainAccess::WRITE(*form) : TMainAccess::READ(*form);

  EXPECT_EQ(result, c.result);
  if (module) {
    EXPECT_EQ(c.write ? module->writes_made : module->reads_made, c.calls);
    // A read must not send the request again between tries, and a write must not go on to read.
    EXPECT_EQ(c.write ? module->reads_made : module->writes_made, 0);
  }
  if (c.error) {
    EXPECT_EQ(Status(), c.error);
    EXPECT_EQ(Texts().size(), texts + 1);  // once, not once per try
  } else {
    EXPECT_EQ(Status(), before);
    EXPECT_EQ(Texts().size(), texts);
  }
}

// A script is used up one outcome per try: {T, F, R} takes a throw and a failure, then succeeds on
// call 3 without a text, while {F, F, F} gives up after 3 with one error.
const Outcome R = Outcome::Real(), F = Outcome::Fail(), T = Outcome::Throw();

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Transfer,
    ::testing::Values(
        TransferCase{"WriteNoDevice", false, true, {}, false, 0, kWriteError},
        TransferCase{"WriteTaken", true, true, {R}, true, 1, nullptr},
        TransferCase{"WriteRefused", true, true, {F}, false, 1, kWriteError},
        TransferCase{"WriteThrows", true, true, {T}, false, 1, kWriteError},
        TransferCase{"ReadNoDevice", false, false, {}, false, 0, kReadError},
        TransferCase{"ReadAtOnce", true, false, {R}, true, 1, nullptr},
        TransferCase{"ReadFailFailSucceed", true, false, {F, F, R}, true, 3, nullptr},
        TransferCase{"ReadThrowFailSucceed", true, false, {T, F, R}, true, 3, nullptr},
        TransferCase{"ReadThreeFailures", true, false, {F, F, F}, false, 3, kReadError},
        TransferCase{"ReadThreeThrows", true, false, {T, T, T}, false, 3, kReadError}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exchange, ClearZeroesBothBuffersAndWriteSendsTheBufferAsItIs) {
  auto module = ReadyModule();
  // Filled with ones first, so that the zeros found afterwards can come only from CLEAR.
  TMainAccess::IN(*form).fill(0xFF);
  TMainAccess::OUT(*form).fill(0xFF);
  TMainAccess::CLEAR(*form);
  EXPECT_EQ(TMainAccess::IN(*form), TReport{});
  EXPECT_EQ(TMainAccess::OUT(*form), TReport{});

  TMainAccess::OUT(*form) = TReport{0, 0xE7, 0x19};
  module->writes = {R};
  ASSERT_TRUE(TMainAccess::WRITE(*form));
  EXPECT_EQ(module->sent.back(), (TReport{0, 0xE7, 0x19}));  // 9 bytes, report ID 0 first
}

TEST_F(Exchange, AReadOfNineZeroBytesSucceedsAndASuccessKeepsAnEarlierError) {
  auto module = ReadyModule();
  module->writes = {F};
  EXPECT_FALSE(TMainAccess::WRITE(*form));
  // The result follows the transfer and not its content, so an answer of nothing but zeros counts
  // as read.
  module->reads = {Outcome::Answer(TReport{})};
  EXPECT_TRUE(TMainAccess::READ(*form));
  EXPECT_EQ(TMainAccess::IN(*form), TReport{});
  EXPECT_EQ(Status(), kWriteError);
}

TEST_F(Exchange, NothingReachesAModuleThatHasGone) {
  auto module = ReadyModule();
  devices.Unplug(module);
  Notice();
  ASSERT_FALSE(Ready());
  ASSERT_NE(Dev(), nullptr);  // still names the gone object

  EXPECT_FALSE(TMainAccess::WRITE(*form));
  EXPECT_EQ(Status(), kWriteError);
  EXPECT_FALSE(TMainAccess::READ(*form));
  EXPECT_EQ(Status(), kReadError);
  // Both calls reported their error without a single transfer being tried on the unplugged module.
  EXPECT_EQ(module->writes_made + module->reads_made, 0);
}

}  // namespace
