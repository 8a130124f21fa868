/*
 * Checks the four device commands byte by byte against a fake module: what they send, which
 * answers they accept, how often they try again and which status text they leave. The main table
 * scripts the outcome of each write and read, runs one command on a ready window and compares
 * counters, sent reports and the lock trace. A second table covers the exchange lock being busy,
 * freed, kept or refused. The last test runs each command with no device present. Scripts and
 * counters are set only after Start(), because start-up itself exchanges FAMILY and ID with the
 * module.
 */
#include "fixture.h"

namespace {

using device::TReport;
using hid::fake::FakeModule;
using hid::fake::Outcome;

// Names the call a row makes. Family and Id send the same request and differ only in which bytes
// of the answer they take.
enum class Command { Family, Id, Port, SetPort };

// One command with its scripted device. A wrong answer costs a whole attempt, so three of them
// give 3 writes and 3 reads; a failed read is first tried again within its attempt, so nine
// failures give 3 writes and 9 reads.
struct CommandCase {
  const char* name;
  Command command;
  std::uint8_t value;  // SET_PORT's argument
  // Used up in order, one entry for each write or read. In every row the lengths equal writes_made
  // and reads_made, so a command that tries more or less often than expected shows up in the
  // counters.
  std::vector<Outcome> writes, reads;
  bool result;
  std::uint32_t out;  // the out value on success
  int writes_made, reads_made;
  const char* status;  // the last text, or null when it is the one before
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.name;
}

// Whether a trace is nothing but whole exchanges under the lock: taken, the write, the reads of
// its answer, released.
bool Exchanges(const std::string& trace) {
  // Walks the trace one exchange at a time. "LWRRRU" is one exchange with three read tries, and
  // "LWU" is one whose write failed, so no read followed.
  std::size_t i = 0;
  while (i < trace.size()) {
    // With a single character left, compare sees a shorter string and reports a difference, so a
    // trailing "L" is rejected too.
    if (trace.compare(i, 2, "LW") != 0) return false;
    i += 2;
    while (i < trace.size() && trace[i] == 'R') ++i;
    // The end is tested first, so no character past it is read; the increment then steps over the
    // "U" to the next exchange. A trace that stops before "U" means the lock was not released.
    if (i == trace.size() || trace[i++] != 'U') return false;
  }
  // An empty trace fails: every row of the table expects at least one exchange.
  return !trace.empty();
}

class Commands : public MainFixture, public ::testing::WithParamInterface<CommandCase> {};

// Runs one row on a window that already has its module, then judges the result, the traffic and
// the text.
TEST_P(Commands, SendTheRequestAndJudgeTheAnswer) {
  const CommandCase& c = GetParam();
  auto module = devices.Plug(SaneModule());
  Start();
  ASSERT_TRUE(Ready());
  // The text that must still stand when a row gives no status: a command confirmed at its first or
  // second answer writes nothing of its own.
  std::string before = Status();
  // Start-up has already read FAMILY and ID, so the counters, reports and trace are cleared to
  // leave only this command's traffic.
  module->writes_made = module->reads_made = 0;
  module->sent.clear();
  module->trace.clear();
  module->strict = true;
  // Assigned after Start(), or the start-up exchanges would use up the row's outcomes.
  module->writes.assign(c.writes.begin(), c.writes.end());
  module->reads.assign(c.reads.begin(), c.reads.end());

  bool result = false;
  // Common place for the result: GET_ID fills it directly, while the one-byte commands go through
  // byte and are widened.
  std::uint32_t out = 0;
  std::uint8_t byte = 0;
  // Starts zeroed, so each comparison below also demands zeros in the bytes a command does not
  // use.
  TReport request{};
  switch (c.command) {
    case Command::Family:
      // The comma operator runs left to right, so byte is copied only after the call has filled
      // it.
      result = TMainAccess::GET_FAMILY(*form, byte), out = byte, request = {0, 0x1D};
      break;
    case Command::Id:
      result = TMainAccess::GET_ID(*form, out), request = {0, 0x1D};
      break;
    case Command::Port:
      result = TMainAccess::GET_PORT(*form, byte), out = byte, request = {0, 0x7E};
      break;
    case Command::SetPort:
      // The only request with an argument: the value follows the command byte.
      result = TMainAccess::SET_PORT(*form, c.value), request = {0, 0xE7, c.value};
      break;
  }

  EXPECT_EQ(result, c.result);
  // The out value counts only on success; after a failure a row says nothing about it.
  if (c.result) {
    EXPECT_EQ(out, c.out);
  }
  EXPECT_EQ(module->writes_made, c.writes_made);
  EXPECT_EQ(module->reads_made, c.reads_made);
  for (const TReport& sent : module->sent) EXPECT_EQ(sent, request);  // every attempt the same
  // A text from a failed attempt stays even if a later attempt succeeds:
  // WriteFailsThenTheSecondAttemptIsConfirmed returns true and still ends with the write error.
  EXPECT_EQ(Status(), c.status ? c.status : before);
  // Each attempt is one exchange under the lock: taken, the write, the reads of its answer,
  // released, and nothing outside it.
  EXPECT_TRUE(Exchanges(module->trace)) << module->trace;
  // Each exchange holds one write, so the lock must be taken as often as a write is made. The lock
  // is not kept from one attempt to the next.
  EXPECT_EQ(std::count(module->trace.begin(), module->trace.end(), 'L'), c.writes_made);
  EXPECT_FALSE(module->locked);
  // Bad answers and failed transfers are not a refused lock, even when the command fails.
  EXPECT_FALSE(TMainAccess::LOCK_REFUSED(*form));
}

// Shortens the rows. Bytes left out of the braces are zero, so a row spells out only those up to
// the last that matters.
Outcome A(TReport r) {
  return Outcome::Answer(r);
}
// R lets the fake act as a working module, and F makes that one write or read fail.
const Outcome R = Outcome::Real(), F = Outcome::Fail();
// R3 covers the writes of all three attempts; F9 covers three attempts of three read tries.
const std::vector<Outcome> R3{R, R, R}, F9(9, Outcome::Fail());

// SET_PORT needs its echo in byte 1 and the value in both bytes 2 and 3. GET_PORT needs the echo
// and two equal copies of any value, so 0x42 twice is accepted. GET_ID reads bytes 5 to 8 with the
// highest first: 0, 0, 1, 0 gives 256, and 0x80, 0, 0, 0 gives 2147483648, which a signed type
// would turn negative.
INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    ::testing::Values(
        CommandCase{"SetOnAcceptsEchoWhateverTheOtherBytes",
                    Command::SetPort,
                    0x00,
                    {R},
                    {A({0xAA, 0xE7, 0, 0, 0x55, 1, 2, 3, 4})},
                    true,
                    0,
                    1,
                    1,
                    nullptr},
        CommandCase{"SetOffAcceptsE71919",
                    Command::SetPort,
                    0x19,
                    {R},
                    {A({0, 0xE7, 0x19, 0x19})},
                    true,
                    0,
                    1,
                    1,
                    nullptr},
        CommandCase{"SetOnRejectsTheOtherValue",
                    Command::SetPort,
                    0x00,
                    R3,
                    {A({0, 0xE7, 0x19, 0x19}), A({0, 0xE7, 0x19, 0x19}), A({0, 0xE7, 0x19, 0x19})},
                    false,
                    0,
                    3,
                    3,
                    "Ошибка записи PORT"},
        CommandCase{"SetOnRejectsUnequalCopies",
                    Command::SetPort,
                    0x00,
                    R3,
                    {A({0, 0xE7, 0, 0x19}), A({0, 0xE7, 0, 0x19}), A({0, 0xE7, 0, 0x19})},
                    false,
                    0,
                    3,
                    3,
                    "Ошибка записи PORT"},
        CommandCase{"SetOnRejectsAWrongFirstCopy",
                    Command::SetPort,
                    0x00,
                    R3,
                    {A({0, 0xE7, 0x19, 0}), A({0, 0xE7, 0x19, 0}), A({0, 0xE7, 0x19, 0})},
                    false,
                    0,
                    3,
                    3,
                    "Ошибка записи PORT"},
        CommandCase{"SetRejectsAWrongEcho",
                    Command::SetPort,
                    0x00,
                    R3,
                    {A({0, 0x7E, 0, 0}), A({0, 0x7E, 0, 0}), A({0, 0x7E, 0, 0})},
                    false,
                    0,
                    3,
                    3,
                    "Ошибка записи PORT"},
        CommandCase{"WriteFailsThenTheSecondAttemptIsConfirmed",
                    Command::SetPort,
                    0x19,
                    {F, R},
                    {R},
                    true,
                    0,
                    2,
                    1,
                    "Ошибка записи в USB-устройство"},
        CommandCase{"EveryReadTryFails", Command::SetPort, 0x00, R3, F9, false, 0, 3, 9,
                    "Ошибка записи PORT"},
        CommandCase{"EveryWriteFails",
                    Command::SetPort,
                    0x00,
                    {F, F, F},
                    {},
                    false,
                    0,
                    3,
                    0,
                    "Ошибка записи PORT"},
        CommandCase{"PortReadsTheValue",
                    Command::Port,
                    0,
                    {R},
                    {A({0, 0x7E, 0x19, 0x19})},
                    true,
                    0x19,
                    1,
                    1,
                    nullptr},
        CommandCase{"PortRejectsUnequalCopies",
                    Command::Port,
                    0,
                    R3,
                    {A({0, 0x7E, 0x19, 0x18}), A({0, 0x7E, 0, 1}), A({0, 0x7E, 0xFF, 0})},
                    false,
                    0,
                    3,
                    3,
                    "Ошибка чтения PORT"},
        CommandCase{"PortRejectsAWrongEcho",
                    Command::Port,
                    0,
                    R3,
                    {A({0, 0x7F, 0, 0}), A({0, 0xE7, 0, 0}), A({0, 0x1D, 0, 0})},
                    false,
                    0,
                    3,
                    3,
                    "Ошибка чтения PORT"},
        CommandCase{"PortAcceptsTheSecondAnswer",
                    Command::Port,
                    0,
                    {R, R},
                    {A({0, 0x7E, 1, 2}), A({0, 0x7E, 0x42, 0x42})},
                    true,
                    0x42,
                    2,
                    2,
                    nullptr},
        CommandCase{"FamilyIgnoresBytesThreeToEight",
                    Command::Family,
                    0,
                    {R},
                    {A({9, 0x1D, 0x2C, 1, 2, 3, 4, 5, 6})},
                    true,
                    0x2C,
                    1,
                    1,
                    nullptr},
        CommandCase{"FamilyFailsAfterThreeWrongEchoes",
                    Command::Family,
                    0,
                    R3,
                    {A({0, 0x1C, 0x2C}), A({0, 0x1C, 0x2C}), A({0, 0x1C, 0x2C})},
                    false,
                    0,
                    3,
                    3,
                    "Ошибка чтения FAMILY"},
        CommandCase{"Id256IsBigEndian",
                    Command::Id,
                    0,
                    {R},
                    {A({0, 0x1D, 7, 7, 7, 0, 0, 1, 0})},
                    true,
                    256,
                    1,
                    1,
                    nullptr},
        CommandCase{"Id2To31IsUnsigned",
                    Command::Id,
                    0,
                    {R},
                    {A({0, 0x1D, 0, 0, 0, 0x80, 0, 0, 0})},
                    true,
                    2147483648u,
                    1,
                    1,
                    nullptr},
        CommandCase{"IdAllOnes",
                    Command::Id,
                    0,
                    {R},
                    {A({0, 0x1D, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
                    true,
                    4294967295u,
                    1,
                    1,
                    nullptr},
        CommandCase{"IdSkipsAWrongEcho",
                    Command::Id,
                    0,
                    {R, R},
                    {A({0, 0x1C, 0x2C, 0, 0, 0, 0, 0, 9}), A({0, 0x1D, 0x2C, 0, 0, 0, 0, 0, 7})},
                    true,
                    7,
                    2,
                    2,
                    nullptr},
        CommandCase{"IdFailsWhenEveryReadFails", Command::Id, 0, R3, F9, false, 0, 3, 9,
                    "Ошибка чтения ID устройства"}),
    [](const auto& info) { return std::string(info.param.name); });

// The exchange lock as another program holds it: the command waits up to its time, exchanges
// once the lock is free, and gives up without sending anything when it stays taken.
struct LockCase {
  const char* name;
  bool held_elsewhere;                       // another connection holds it throughout
  // Answers for the first tries only. Once they are used up, held_elsewhere decides what the next
  // try finds.
  std::vector<hid::Connection::Lock> tries;  // what the first tries find
  // Becomes the form's LOCK_WAIT, the longest time a command keeps trying for the lock.
  std::chrono::milliseconds wait;
  bool result;
  bool refused;       // LOCK_REFUSED afterwards
  const char* trace;  // null: only busy tries, at least two, and nothing sent
  const char* status;
};

void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.name;
}

class ExchangeLock : public MainFixture, public ::testing::WithParamInterface<LockCase> {};

// Sends the same SET_PORT in each row, so only the state of the lock makes the difference.
TEST_P(ExchangeLock, IsWaitedForAndNeverBypassed) {
  const LockCase& c = GetParam();
  auto module = devices.Plug(SaneModule());
  Start();
  ASSERT_TRUE(Ready());
  // Drops the exchanges of start-up, which would otherwise stand before the expected trace.
  module->trace.clear();
  module->writes_made = 0;
  // Set only now, because start-up needs the lock for its own exchanges and the window must be
  // ready first.
  module->locked = c.held_elsewhere;
  module->lock_tries.assign(c.tries.begin(), c.tries.end());
  form->LOCK_WAIT = c.wait;

  EXPECT_EQ(TMainAccess::SET_PORT(*form, device::PORT_ON), c.result);
  // Tells a lock that stayed busy from other failures: when the system refuses the lock, the
  // command fails but this stays false.
  EXPECT_EQ(TMainAccess::LOCK_REFUSED(*form), c.refused);
  EXPECT_EQ(Status(), c.status);
  // How many tries fit into 30 ms depends on timing, so that row gives no exact trace and only the
  // kind of entries is checked.
  if (c.trace) {
    EXPECT_EQ(module->trace, c.trace);
  } else {
    // Two entries at least show that the command tried again after finding the lock busy.
    EXPECT_GE(module->trace.size(), 2u);
    EXPECT_EQ(module->trace.find_first_not_of('B'), std::string::npos) << module->trace;
    EXPECT_EQ(module->writes_made, 0);
  }
  EXPECT_EQ(module->locked, c.held_elsewhere);  // released where taken, never taken from another
}

using L = hid::Connection::Lock;
// Far longer than these rows need, so a slow machine can't turn them into timeouts.
// RefusedBySystem uses it as well, and its single try shows that a refusal ends the wait at once.
const std::chrono::milliseconds kLongWait = std::chrono::seconds(30);

// In a trace, B is a busy try, F a refused one, L the lock taken, W a write, R a read and U the
// release. "BBBLWRU" is thus three busy tries and then one normal exchange. With a wait of zero
// one try is still made, and the lone "B" shows that a refused lock is not followed by the further
// attempts a bad answer gets.
INSTANTIATE_TEST_SUITE_P(Table, ExchangeLock,
                         ::testing::Values(LockCase{"FreeAtOnce",
                                                    false,
                                                    {},
                                                    kLongWait,
                                                    true,
                                                    false,
                                                    "LWRU",
                                                    "USB-устройство ID=1234 подключено"},
                                           LockCase{"FreedWhileWaiting",
                                                    false,
                                                    {L::Busy, L::Busy, L::Busy},
                                                    kLongWait,
                                                    true,
                                                    false,
                                                    "BBBLWRU",
                                                    "USB-устройство ID=1234 подключено"},
                                           LockCase{"KeptLongerThanTheWait",
                                                    true,
                                                    {},
                                                    std::chrono::milliseconds(30),
                                                    false,
                                                    true,
                                                    nullptr,
                                                    "Ошибка записи PORT"},
                                           LockCase{"NoWaitAtAll",
                                                    true,
                                                    {},
                                                    std::chrono::milliseconds(0),
                                                    false,
                                                    true,
                                                    "B",
                                                    "Ошибка записи PORT"},
                                           LockCase{"RefusedBySystem",
                                                    false,
                                                    {L::Failed},
                                                    kLongWait,
                                                    false,
                                                    false,
                                                    "F",
                                                    "Ошибка записи PORT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs without a fixture because each command needs a window of its own on which no device was
// ever plugged in.
TEST(CommandsWithoutDevice, FailAtEveryWriteWithTheirOwnMessage) {
  struct Row {
    Command command;
    const char* status;
  };
  // Everything is built anew for each row, so no text or state carries over from the command
  // before.
  for (Row row :
       {Row{Command::Family, "Ошибка чтения FAMILY"},
        Row{Command::Id, "Ошибка чтения ID устройства"}, Row{Command::Port, "Ошибка чтения PORT"},
        Row{Command::SetPort, "Ошибка записи PORT"}}) {
    // The order of these objects matters: they are destroyed in reverse, so the application goes
    // before the toolkit and the device system it was given.
    forms::headless::HeadlessToolkit toolkit;
    hid::fake::FakeSystem devices;
    FailOnRefusal(devices);
    forms::TApplication app(toolkit);
    TMain* form = nullptr;
    app.CreateForm(form, devices);
    // Runs the work posted at start-up. The listing is empty, so the form stays without a device.
    toolkit.ProcessMessages();
    std::uint8_t byte = 0;
    std::uint32_t id = 0;
    // The chain evaluates one call only. SET_PORT is the last branch and is reached when no other
    // command matches.
    bool result = row.command == Command::Family ? TMainAccess::GET_FAMILY(*form, byte)
                  : row.command == Command::Id   ? TMainAccess::GET_ID(*form, id)
                  : row.command == Command::Port ? TMainAccess::GET_PORT(*form, byte)
                                                 : TMainAccess::SET_PORT(*form, 0);
    EXPECT_FALSE(result);
    const auto& texts = toolkit.Texts(*form->StatusBar);
    // Three attempts, each spent at its write, then the command's own message.
    ASSERT_GE(texts.size(), 4u) << row.status;
    // Only the last four texts are compared, since start-up writes before them. The size check
    // above keeps end() - 4 inside the vector.
    EXPECT_EQ(std::vector<std::string>(texts.end() - 4, texts.end()),
              (std::vector<std::string>{"Ошибка записи в USB-устройство",
                                        "Ошибка записи в USB-устройство",
                                        "Ошибка записи в USB-устройство", row.status}));
  }
}

}  // namespace
