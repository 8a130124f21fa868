/*
 * Drives the main window through plug, unplug and notice sequences over fake HID modules and
 * checks the state it ends in: readiness, the last status text, the object USB_DEV names, and how
 * often each module was opened. A table row is copied into live fakes, some of them plugged in
 * before Start(), and its steps then run in order. Plugging and unplugging change only the fake
 * system; the window hears of them at a Notice step, so several changes before one Notice reach it
 * together. Expectations are read once, after the last step, so a separate test at the end checks
 * the order of the texts.
 */
#include <functional>

#include "fixture.h"

namespace {

using hid::fake::FakeModule;
using hid::fake::Outcome;

// One action after start-up. Unplug followed by Plug with no Notice between them models a swap
// that the window sees as one change.
struct Step {
  enum Op { Plug, Unplug, Notice } op;
  // Index into AttachCase::modules. A Notice step leaves it at -1, which is never used as an
  // index.
  int module = -1;
};

// One row of the table: the modules, what happens to them, and the final state expected. opens and
// open must have one entry for each module, because the test indexes them by module number.
struct AttachCase {
  const char* name;
  std::vector<FakeModule> modules;
  std::vector<int> at_start;  // plugged in before start-up, in listing order
  std::vector<Step> steps;    // afterwards
  bool ready;
  std::string status;      // the last text
  int dev;                 // the module whose object USB_DEV names; -1: none
  bool dev_plugged;        // and whether that object is the one plugged in now
  std::vector<int> opens;  // per module
  std::vector<bool> open;  // per module: a connection is open now
};

// Starts from a module the window would accept and applies one change, so a row shows only what
// sets its module apart.
FakeModule With(std::function<void(FakeModule&)> change) {
  FakeModule m = SaneModule();
  change(m);
  return m;
}

// A good module told apart by its ID, which appears in the status text. The path is a parameter
// because one row puts two modules on the same path in turn.
FakeModule Id(std::uint32_t id, std::string path) {
  return With([&](FakeModule& m) { m.id = id, m.path = std::move(path); });
}

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure; without
// it the parameter would be dumped as raw bytes.
void PrintTo(const AttachCase& c, std::ostream* os) {
  *os << c.name;
}

class Attachment : public MainFixture, public ::testing::WithParamInterface<AttachCase> {};

// Runs one row: plug, start, apply the steps, then compare.
TEST_P(Attachment, FollowsTheTransitions) {
  const AttachCase& c = GetParam();
  // The test keeps its own handle on each fake, so the counters can still be read after an unplug.
  // Plugging the same fake in again adds to the same counters: UnplugAndReplugGivesANewObject
  // expects 2 opens.
  std::vector<std::shared_ptr<FakeModule>> modules;
  // Copies, because the parameter is const while a run changes counters and uses up scripted
  // outcomes.
  for (const FakeModule& m : c.modules) modules.push_back(std::make_shared<FakeModule>(m));
  // Done before Start() so that the start-up listing finds them. Their order matters: with two
  // good modules the first one listed is taken.
  for (int i : c.at_start) devices.Plug(modules[i]);
  Start();
  for (const Step& s : c.steps) {
    if (s.op == Step::Plug) devices.Plug(modules[s.module]);
    if (s.op == Step::Unplug) devices.Unplug(modules[s.module]);
    if (s.op == Step::Notice) Notice();
  }

  EXPECT_EQ(Ready(), c.ready);
  EXPECT_EQ(Status(), c.status);
  // USB_DEV is null only where no module of a known maker was seen. A module that failed to open,
  // was turned away or was unplugged is still named, so readiness can't be judged from this
  // pointer.
  if (c.dev < 0) {
    EXPECT_EQ(Dev(), nullptr);
  } else {
    // ASSERT rather than EXPECT: the next lines dereference the pointer.
    ASSERT_NE(Dev(), nullptr);
    // Path and maker don't settle it when one module replaces another at the same path. There the
    // Plugged() check, the ID in the text and the open counts show that the new object is the one
    // named.
    EXPECT_EQ(Dev()->Info().path, modules[c.dev]->path);
    EXPECT_EQ(Dev()->Info().manufacturer, modules[c.dev]->manufacturer);
    EXPECT_EQ(Dev()->Plugged(), c.dev_plugged);
  }
  // An expected 0 proves that a device was judged without being opened, as for other makers or a
  // second module while one is ready.
  for (std::size_t i = 0; i < modules.size(); ++i) {
    EXPECT_EQ(modules[i]->opens, c.opens[i]) << "module " << i;
    // Where true is expected, exactly one connection must be open, so opening again without
    // closing the first also fails the row.
    EXPECT_EQ(modules[i]->connections == 1, c.open[i]) << "module " << i;
  }
}

// "Program started". It stays the last text when devices are ignored or turned away, since neither
// writes anything.
const char kStarted[] = "Программа запущена";
// Enough failures to use up one command: three attempts with three read tries each.
const std::vector<Outcome> kNineFailures(9, Outcome::Fail());

// The case name becomes the end of the test's name, so it must be unique and made of letters and
// digits. The first row shows that the maker's name must match exactly: a different case, an extra
// space, a missing or added character or a stray surrogate is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Attachment,
    ::testing::Values(
        AttachCase{
            "OtherMakersAreIgnored",
            {OtherDevice(u"Logitech"), OtherDevice(u"USB-SWITCH.EXAMPLE.COM"),
             OtherDevice(u" usb-switch.example.com"), OtherDevice(u"usb-switch.example.com "),
             OtherDevice(u"usb-switch.example.co"), OtherDevice(u"hid-relay.example.org2"),
             OtherDevice(u""), OtherDevice(std::u16string(100000, u'u')),
             OtherDevice(u"\xD800usb-switch.example.com")},
            {0, 1, 2, 3, 4, 5, 6, 7, 8},
            {},
            false,
            kStarted,
            -1,
            false,
            std::vector<int>(9, 0),
            std::vector<bool>(9, false)},
        AttachCase{"FirstVendorName",
                   {SaneModule()},
                   {0},
                   {},
                   true,
                   "USB-устройство ID=1234 подключено",
                   0,
                   true,
                   {1},
                   {true}},
        AttachCase{
            "SecondVendorName",
            {With([](FakeModule& m) { m.manufacturer = device::Widen(device::VENDOR_NAME_2); })},
            {0},
            {},
            true,
            "USB-устройство ID=1234 подключено",
            0,
            true,
            {1},
            {true}},
        AttachCase{"IdZero",
                   {Id(0, "/dev/hidraw0")},
                   {0},
                   {},
                   true,
                   "USB-устройство ID=0 подключено",
                   0,
                   true,
                   {1},
                   {true}},
        AttachCase{"IdAllOnes",
                   {Id(4294967295u, "/dev/hidraw0")},
                   {0},
                   {},
                   true,
                   "USB-устройство ID=4294967295 подключено",
                   0,
                   true,
                   {1},
                   {true}},
        AttachCase{"OpenFails",
                   {With([](FakeModule& m) { m.openable = false; })},
                   {0},
                   {},
                   false,
                   "Ошибка подключения к USB-устройству.",
                   0,
                   true,
                   {1},
                   {false}},
        AttachCase{"UnplugAfterOpenFailureWritesNothing",
                   {With([](FakeModule& m) { m.openable = false; })},
                   {0},
                   {{Step::Unplug, 0}, {Step::Notice}},
                   false,
                   "Ошибка подключения к USB-устройству.",
                   0,
                   false,
                   {1},
                   {false}},
        AttachCase{"FamilyExchangeFails",
                   {With([](FakeModule& m) {
                     // Every read of the FAMILY exchange fails. The connection opened for it is
                     // closed again, and the window is not ready.
                     m.reads.assign(kNineFailures.begin(), kNineFailures.end());
                   })},
                   {0},
                   {},
                   false,
                   "Ошибка чтения FAMILY",
                   0,
                   true,
                   {1},
                   {false}},
        AttachCase{"WrongFamilyIsTurnedAwayQuietly",
                   {With([](FakeModule& m) { m.family = 0x2B; })},
                   {0},
                   {},
                   false,
                   kStarted,
                   0,
                   true,
                   {1},
                   {false}},
        AttachCase{"WrongFamilyThenAGoodModule",
                   {With([](FakeModule& m) { m.family = 0x2B; }), Id(77, "/dev/hidraw1")},
                   {0},
                   {{Step::Plug, 1}, {Step::Notice}},
                   true,
                   "USB-устройство ID=77 подключено",
                   1,
                   true,
                   {1, 1},
                   {false, true}},
        AttachCase{"IdFailureKeepsTheModuleReady",
                   {With([](FakeModule& m) {
                     // The first read answers GET_FAMILY truthfully, so the module is accepted.
                     m.reads = {Outcome::Real()};
                     // These nine use up GET_ID. The module stays open and ready, and only the
                     // text differs: the ID error replaces the announcement.
                     m.reads.insert(m.reads.end(), kNineFailures.begin(), kNineFailures.end());
                   })},
                   {0},
                   {},
                   true,
                   "Ошибка чтения ID устройства",
                   0,
                   true,
                   {1},
                   {true}},
        AttachCase{"SecondModuleIgnoredWhileReady",
                   {SaneModule(),
                    With([](FakeModule& m) { m.path = "/dev/hidraw1", m.may_open = false; })},
                   {0},
                   {{Step::Plug, 1}, {Step::Notice}},
                   true,
                   "USB-устройство ID=1234 подключено",
                   0,
                   true,
                   {1, 0},
                   {true, false}},
        AttachCase{"RemovalOfAnotherDevice",
                   {SaneModule(), OtherDevice(u"Logitech")},
                   {0, 1},
                   {{Step::Unplug, 1}, {Step::Notice}},
                   true,
                   "USB-устройство ID=1234 подключено",
                   0,
                   true,
                   {1, 0},
                   {true, false}},
        AttachCase{"RemovalOfASecondModuleOfTheSameMaker",
                   {SaneModule(),
                    With([](FakeModule& m) { m.path = "/dev/hidraw1", m.may_open = false; })},
                   {0, 1},
                   {{Step::Unplug, 1}, {Step::Notice}},
                   true,
                   "USB-устройство ID=1234 подключено",
                   0,
                   true,
                   {1, 0},
                   {true, false}},
        AttachCase{"RemovalOfTheReadyModule",
                   {SaneModule()},
                   {0},
                   {{Step::Unplug, 0}, {Step::Notice}},
                   false,
                   "USB-устройство извлечено",
                   0,
                   false,
                   {1},
                   {false}},
        AttachCase{"UnplugAndReplugGivesANewObject",
                   {SaneModule()},
                   {0},
                   {{Step::Unplug, 0}, {Step::Notice}, {Step::Plug, 0}, {Step::Notice}},
                   true,
                   "USB-устройство ID=1234 подключено",
                   0,
                   true,
                   {2},
                   {true}},
        AttachCase{"ReplacedWithinOneChangeOnTheSamePath",
                   {Id(1, "/dev/hidraw0"), Id(2, "/dev/hidraw0")},
                   {0},
                   {{Step::Unplug, 0}, {Step::Plug, 1}, {Step::Notice}},
                   true,
                   "USB-устройство ID=2 подключено",
                   1,
                   true,
                   {1, 1},
                   {false, true}},
        AttachCase{"TwoModulesAtStartTheFirstIsTaken",
                   {Id(1, "/dev/hidraw0"), With([](FakeModule& m) {
                      // Expected to have 0 opens: once the first module is ready, the next one
                      // listed is left alone.
                      m.id = 2, m.path = "/dev/hidraw1", m.may_open = false;
                    })},
                   {0, 1},
                   {},
                   true,
                   "USB-устройство ID=1 подключено",
                   0,
                   true,
                   {1, 0},
                   {true, false}},
        AttachCase{"TheOtherModuleIsNotTakenWhenTheFirstGoes",
                   {Id(1, "/dev/hidraw0"), With([](FakeModule& m) {
                      // A removal does not make the window look again at devices already present,
                      // so this module stays unopened and the window ends not ready.
                      m.id = 2, m.path = "/dev/hidraw1", m.may_open = false;
                    })},
                   {0, 1},
                   {{Step::Unplug, 0}, {Step::Notice}},
                   false,
                   "USB-устройство извлечено",
                   0,
                   false,
                   {1, 0},
                   {false, false}},
        AttachCase{"FirstTurnedAwayTheSecondIsTried",
                   {With([](FakeModule& m) { m.family = 0; }), Id(2, "/dev/hidraw1")},
                   {0, 1},
                   {},
                   true,
                   "USB-устройство ID=2 подключено",
                   1,
                   true,
                   {1, 1},
                   {false, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// The table sees only the last text. This checks the whole sequence, where the announcement must
// follow the start text even for a module found at start-up.
TEST_F(Attachment, AModulePresentAtStartIsAnnouncedAfterTheStartText) {
  devices.Plug(SaneModule());
  Start();
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{"Программа запущена", "USB-устройство ID=1234 подключено"}));
}

}  // namespace
