#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "forms/headless/headless.h"
#include "hid/fake/fake.h"
#include "hid/hid.h"

namespace {

using hid::TJvHidDevice;
using hid::fake::FakeModule;
using hid::fake::FakeSystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

FakeModule Named(std::u16string name, std::string path) {
  FakeModule m;
  m.manufacturer = std::move(name);
  m.path = std::move(path);
  return m;
}

// The controller alone, with a fake lister: the events it raises, in order.
class Controller : public ::testing::Test {
 protected:
  Controller() {
    FailOnRefusal(system);
    controller = std::make_unique<hid::DeviceController>(loop, system);
    controller->OnArrival = [this](TJvHidDevice* d) { Record("+", d); };
    controller->OnRemoval = [this](TJvHidDevice* d) { Record("-", d); };
  }
  void Record(const char* what, TJvHidDevice* d) {
    events.push_back(what + std::string(d->Info().path));
    objects.push_back(d);
  }
  void Notice() {
    system.Notify();
    loop.SignalReadable(system.NoticeFd());
  }

  forms::headless::HeadlessToolkit loop;
  FakeSystem system;
  std::unique_ptr<hid::DeviceController> controller;
  std::vector<std::string> events;
  std::vector<TJvHidDevice*> objects;
};

TEST_F(Controller, ReportsThePresentDevicesOnlyFromThePostedNotice) {
  system.Plug(Named(u"a", "/dev/hidraw0"));
  system.Plug(Named(u"b", "/dev/hidraw1"));
  controller = std::make_unique<hid::DeviceController>(loop, system);
  controller->OnArrival = [this](TJvHidDevice* d) { Record("+", d); };
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(system.listings, 0);

  loop.ProcessMessages();
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0", "+/dev/hidraw1"));  // in listing order
}

TEST_F(Controller, RaisesRemovalsBeforeArrivalsWithinOneChange) {
  auto a = system.Plug(Named(u"a", "/dev/hidraw0"));
  auto b = system.Plug(Named(u"b", "/dev/hidraw1"));
  loop.ProcessMessages();
  events.clear();

  system.Plug(Named(u"c", "/dev/hidraw2"));
  system.Unplug(b);
  system.Plug(Named(u"d", "/dev/hidraw3"));
  system.Unplug(a);
  Notice();
  EXPECT_THAT(events,
              ElementsAre("-/dev/hidraw0", "-/dev/hidraw1", "+/dev/hidraw2", "+/dev/hidraw3"));
  EXPECT_EQ(controller->Devices().size(), 2u);
}

TEST_F(Controller, ManyNoticesForOneChangeRaiseEachEventOnce) {
  loop.ProcessMessages();
  auto a = system.Plug(Named(u"a", "/dev/hidraw0"));
  Notice();
  Notice();
  system.Unplug(a);
  Notice();
  Notice();
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0", "-/dev/hidraw0"));
}

TEST_F(Controller, ADevicePluggedInAgainOnTheSamePathIsANewObject) {
  auto a = system.Plug(Named(u"a", "/dev/hidraw0"));
  loop.ProcessMessages();
  system.Unplug(a);
  system.Plug(a);  // gone and back before the notice: still a removal and an arrival
  Notice();
  ASSERT_THAT(events, ElementsAre("+/dev/hidraw0", "-/dev/hidraw0", "+/dev/hidraw0"));
  EXPECT_EQ(objects[0], objects[1]);
  EXPECT_NE(objects[1], objects[2]);
}

TEST_F(Controller, AGoneObjectStaysValidAndEveryOperationFails) {
  auto a = system.Plug(Named(u"a", "/dev/hidraw0"));
  loop.ProcessMessages();
  TJvHidDevice* device = objects.at(0);
  ASSERT_TRUE(device->OpenFile());
  ASSERT_EQ(a->connections, 1);
  device::TReport report{};
  ASSERT_TRUE(device->SetFeature(report));

  system.Unplug(a);
  Notice();
  EXPECT_EQ(a->connections, 0);  // closed before OnRemoval
  EXPECT_FALSE(device->Plugged());
  EXPECT_FALSE(device->OpenFile());
  EXPECT_FALSE(device->SetFeature(report));
  EXPECT_FALSE(device->GetFeature(report));
  device->CloseFile();
  EXPECT_EQ(device->GetVendorName(), u"");
  EXPECT_EQ(a->opens, 1);
  EXPECT_EQ(a->writes_made, 1);
  EXPECT_EQ(a->reads_made, 0);
}

TEST_F(Controller, TransfersNeverOpenAClosedDevice) {
  auto a = system.Plug(Named(u"a", "/dev/hidraw0"));
  loop.ProcessMessages();
  device::TReport report{};
  EXPECT_FALSE(objects.at(0)->SetFeature(report));
  EXPECT_FALSE(objects.at(0)->GetFeature(report));
  EXPECT_EQ(a->opens, 0);
  EXPECT_EQ(objects.at(0)->GetVendorName(), u"a");
  EXPECT_EQ(a->opens, 0);  // the name comes from the listing
}

TEST_F(Controller, AFailingListingChangesNothing) {
  system.Plug(Named(u"a", "/dev/hidraw0"));
  loop.ProcessMessages();
  system.fail_listing = true;
  Notice();
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0"));
  EXPECT_EQ(controller->Devices().size(), 1u);
  system.fail_listing = false;
  Notice();
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0"));
}

TEST_F(Controller, AThrowingHandlerDoesNotLoseTheOtherEvents) {
  loop.SetExceptionHandler([this] { events.push_back("box"); });
  controller->OnArrival = [this](TJvHidDevice* d) {
    Record("+", d);
    throw std::runtime_error("handler fault");
  };
  system.Plug(Named(u"a", "/dev/hidraw0"));
  system.Plug(Named(u"b", "/dev/hidraw1"));
  loop.ProcessMessages();
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0", "box", "+/dev/hidraw1", "box"));
}

TEST_F(Controller, DestructionClosesOpenDevicesWithoutRemovals) {
  auto a = system.Plug(Named(u"a", "/dev/hidraw0"));
  loop.ProcessMessages();
  ASSERT_TRUE(objects.at(0)->OpenFile());
  controller.reset();
  EXPECT_EQ(a->connections, 0);
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0"));
  EXPECT_EQ(loop.Watchers(), 0u);  // no notice can reach a destroyed controller
}

// The events of the system's device-change source, each the change itself.
TEST_F(Controller, AppliesAnArrivalAndARemovalFromTheEventsWithoutAListing) {
  loop.ProcessMessages();  // the start-up listing
  ASSERT_EQ(system.listings, 1);
  auto a = system.Arrive(Named(u"a", "/dev/hidraw0"));
  loop.SignalReadable(system.NoticeFd());
  ASSERT_THAT(events, ElementsAre("+/dev/hidraw0"));
  EXPECT_EQ(objects[0]->GetVendorName(), u"a");
  ASSERT_TRUE(objects[0]->OpenFile());

  controller->OnRemoval = [&](TJvHidDevice* d) {
    EXPECT_EQ(a->connections, 0);  // closed before the handler runs
    Record("-", d);
  };
  system.Leave(a);
  loop.SignalReadable(system.NoticeFd());
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0", "-/dev/hidraw0"));
  EXPECT_EQ(objects[0], objects[1]);
  EXPECT_FALSE(objects[0]->Plugged());
  EXPECT_EQ(a->opens, 1);  // the one OpenFile: a removal opens nothing
  EXPECT_EQ(system.listings, 1);
  EXPECT_THAT(controller->Devices(), IsEmpty());
  loop.ProcessMessages();  // the reconciliation, once the events are raised
  EXPECT_EQ(system.listings, 2);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(Controller, AppliesOneWakeUpByItsNetEffectRemovalsFirst) {
  auto a = system.Plug(Named(u"a", "/dev/hidraw0"));
  auto z = system.Plug(Named(u"z", "/dev/hidraw9"));
  loop.ProcessMessages();
  events.clear();
  objects.clear();

  auto b = system.Arrive(Named(u"b", "/dev/hidraw1"));
  system.Leave(a);
  auto c = system.Arrive(Named(u"c", "/dev/hidraw0"));  // the node reused at once
  system.Leave(b);                                      // came and went: nothing
  system.Leave(z);
  system.Arrive(z);  // plugged in again: a new plug-in at the same path
  loop.SignalReadable(system.NoticeFd());
  EXPECT_THAT(events,
              ElementsAre("-/dev/hidraw0", "-/dev/hidraw9", "+/dev/hidraw0", "+/dev/hidraw9"));
  EXPECT_EQ(b->opens, 0);
  EXPECT_EQ(system.listings, 1);  // the events alone, at once
  loop.ProcessMessages();
  EXPECT_EQ(system.listings, 2);  // then one listing, which finds nothing more
  EXPECT_EQ(events.size(), 4u);
  ASSERT_THAT(controller->Devices(), ElementsAre(objects[2], objects[3]));
}

// A notice of a device held already (udevadm trigger repeats "add" for every device) and a late
// removal of a plug-in that a listing has already removed change nothing.
TEST_F(Controller, RepeatedAndLateNoticesChangeNothing) {
  auto a = system.Plug(Named(u"a", "/dev/hidraw0"));
  loop.ProcessMessages();
  const std::string first = a->identity;
  system.Report({hid::Change::Kind::Arrival, {a->path, first, a->manufacturer}});
  loop.SignalReadable(system.NoticeFd());
  loop.ProcessMessages();
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0"));

  system.Unplug(a);  // its removal reported late,
  system.Plug(a);    // after the plug-in that follows it was found by a listing
  Notice();
  ASSERT_THAT(events, ElementsAre("+/dev/hidraw0", "-/dev/hidraw0", "+/dev/hidraw0"));
  system.Report({hid::Change::Kind::Removal, {a->path, first, {}}});
  loop.SignalReadable(system.NoticeFd());
  loop.ProcessMessages();
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0", "-/dev/hidraw0", "+/dev/hidraw0"));
  EXPECT_THAT(controller->Devices(), ElementsAre(objects[2]));
}

// A system may list a device only some time after its notice: one more listing follows the
// last wake-up, once, and takes it.
TEST_F(Controller, ADeviceListedOnlyAfterItsNoticeIsTakenByTheSettlingListing) {
  system.listing_lag = std::chrono::seconds(2);
  loop.ProcessMessages();
  Notice();  // the notice of a device that the system does not list yet
  loop.ProcessMessages();
  EXPECT_THAT(events, IsEmpty());
  system.Plug(Named(u"a", "/dev/hidraw0"));  // now listed, and no notice comes
  const int listings = system.listings;
  loop.SignalReadable(-1);  // the settling timer
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0"));
  EXPECT_EQ(system.listings, listings + 1);
  loop.ProcessMessages();
  loop.SignalReadable(-1);  // it has ended: no more listings
  EXPECT_EQ(system.listings, listings + 1);
  EXPECT_EQ(loop.Watchers(), 1u);  // the notices' watch alone

  system.listing_lag = {};  // a listing that never lags: no settling listing at all
  Notice();
  EXPECT_EQ(loop.Watchers(), 1u);
}

// A wake-up that reports nothing (an event of another subsystem, dropped) lists nothing.
TEST_F(Controller, AWakeUpThatReportsNothingListsNothing) {
  loop.ProcessMessages();
  loop.SignalReadable(system.NoticeFd());
  loop.ProcessMessages();
  EXPECT_EQ(system.listings, 1);
}

// However many wake-ups come before the loop is idle, one listing follows them.
TEST_F(Controller, OneReconciliationListingForTheWakeUpsBeforeTheLoopIsIdle) {
  loop.ProcessMessages();
  for (int i = 0; i < 3; ++i) {
    system.Arrive(Named(u"a", "/dev/hidraw" + std::to_string(i)));
    loop.SignalReadable(system.NoticeFd());
  }
  EXPECT_EQ(system.listings, 1);
  loop.ProcessMessages();
  EXPECT_EQ(system.listings, 2);
  system.Arrive(Named(u"b", "/dev/hidraw7"));
  loop.SignalReadable(system.NoticeFd());
  loop.ProcessMessages();
  EXPECT_EQ(system.listings, 3);
  EXPECT_EQ(events.size(), 4u);
}

TEST_F(Controller, FallsBackToTheListingWhenEventsWereLost) {
  auto a = system.Plug(Named(u"a", "/dev/hidraw0"));
  loop.ProcessMessages();
  events.clear();

  system.Unplug(a);                          // its event lost,
  system.Plug(Named(u"b", "/dev/hidraw1"));  // and this one's,
  system.Arrive(Named(u"c", "/dev/hidraw2"));
  system.Notify();  // then the socket's report of the loss
  loop.SignalReadable(system.NoticeFd());
  EXPECT_THAT(events, ElementsAre("-/dev/hidraw0", "+/dev/hidraw1", "+/dev/hidraw2"));
  EXPECT_EQ(system.listings, 2);
  EXPECT_EQ(controller->Devices().size(), 2u);
}

// What the notices said is still known where the listing that a lost one calls for fails: a
// device reported gone is not kept.
TEST_F(Controller, WhereTheFallbackListingFailsTheReportedEventsStillApply) {
  auto a = system.Plug(Named(u"a", "/dev/hidraw0"));
  loop.ProcessMessages();
  ASSERT_TRUE(controller->Devices().front()->OpenFile());
  events.clear();

  system.Leave(a);
  system.Arrive(Named(u"b", "/dev/hidraw1"));
  system.Notify();
  system.fail_listing = true;
  loop.SignalReadable(system.NoticeFd());
  EXPECT_THAT(events, ElementsAre("-/dev/hidraw0", "+/dev/hidraw1"));
  EXPECT_EQ(system.listings, 2);
  EXPECT_EQ(a->connections, 0);
}

TEST_F(Controller, IgnoresEventsOfDevicesItNeverHeldOrHoldsAlready) {
  system.Arrive(Named(u"a", "/dev/hidraw0"));  // listed at start-up, its event read after
  loop.ProcessMessages();
  ASSERT_THAT(events, ElementsAre("+/dev/hidraw0"));
  loop.SignalReadable(system.NoticeFd());
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0"));

  auto unseen = system.Plug(Named(u"b", "/dev/hidraw1"));  // its arrival never reported
  system.Leave(unseen);
  system.Arrive(Named(u"c", "/dev/hidraw2"));
  loop.SignalReadable(system.NoticeFd());
  loop.ProcessMessages();
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0", "+/dev/hidraw2"));
  EXPECT_EQ(unseen->opens, 0);
  EXPECT_THAT(system.violations, IsEmpty());
}

TEST_F(Controller, APostedNoticeOutlivedByItsControllerDoesNothing) {
  system.Plug(Named(u"a", "/dev/hidraw0"));
  controller.reset();
  loop.ProcessMessages();
  EXPECT_EQ(system.listings, 0);
}

// The window over the events alone: another maker's device is never opened, the module is
// taken and its removal announced, and nothing is listed after start-up.
class EventDriven : public MainFixture {};

TEST_F(EventDriven, TheWindowTakesAndLosesAModuleFromTheEventsAlone) {
  Start();
  auto other = devices.Arrive(OtherDevice(u"Another Maker", "/dev/hidraw3"));
  auto module = devices.Arrive(SaneModule());
  toolkit.SignalReadable(devices.NoticeFd());
  EXPECT_EQ(Status(), "USB-устройство ID=1234 подключено");
  EXPECT_EQ(devices.listings, 1);  // the text came from the event, before any listing
  devices.Leave(other);
  devices.Leave(module);
  toolkit.SignalReadable(devices.NoticeFd());
  EXPECT_EQ(Status(), "USB-устройство извлечено");
  EXPECT_FALSE(Ready());
  EXPECT_EQ(module->opens, 1);
  EXPECT_EQ(module->connections, 0);
  EXPECT_EQ(other->opens, 0);
  EXPECT_EQ(devices.listings, 1);
}

// What the window ends with is what a listing would give, however the changes are reported.
// Each row runs twice: every change that the row reports comes as its own notice (the others
// unreported), and then all the same changes are left for a listing that one notice asks for.
// Both must end in the row's texts, with the devices held that the system lists.
struct Step {
  enum What {
    Plug,        // the module is plugged in (again, where it was before)
    Unplug,      // the module is unplugged
    Repeat,      // an arrival notice of a module that stayed plugged in (udevadm trigger)
    LateRemoval  // a removal notice of the module's plug-in before its last one
  } what;
  std::string module;
  bool reported = true;  // its notice comes; no notice for it otherwise
};

struct HotPlugCase {
  std::string name;
  bool ready_at_start;  // "ready", ID 1 at /dev/hidraw0, taken at start-up
  std::vector<Step> steps;
  std::vector<std::string> texts;  // written after start-up
  bool listing_fails = false;      // the first listing after the changes fails; the next notice's
                                   // listing works
};

std::ostream& operator<<(std::ostream& out, const HotPlugCase& c) {
  return out << c.name;
}

enum class Way { Events, Listing };

std::ostream& operator<<(std::ostream& out, Way way) {
  return out << (way == Way::Events ? "events" : "listing");
}

class HotPlug : public MainFixture,
                public ::testing::WithParamInterface<std::tuple<HotPlugCase, Way>> {
 protected:
  static hid::fake::FakeModule Module(const std::string& name) {
    hid::fake::FakeModule m = SaneModule();
    if (name == "ready") {
      m.id = 1;
      m.path = "/dev/hidraw0";
    } else if (name == "new") {
      m.id = 2;
      m.path = "/dev/hidraw1";
    } else if (name == "second") {
      m.id = 3;
      m.path = "/dev/hidraw2";
    } else if (name == "at-its-place") {  // another module where "ready" was
      m.id = 4;
      m.path = "/dev/hidraw0";
    } else {
      m = OtherDevice(u"Another Maker", "/dev/hidraw5");
    }
    return m;
  }
  std::shared_ptr<hid::fake::FakeModule>& Get(const std::string& name) {
    auto& m = modules[name];
    if (!m) m = std::make_shared<hid::fake::FakeModule>(Module(name));
    return m;
  }
  void Run(const Step& step, bool notices) {
    auto& m = Get(step.module);
    bool report = notices && step.reported;
    switch (step.what) {
      case Step::Plug:
        if (!m->identity.empty()) previous[step.module] = m->identity;
        report ? devices.Arrive(m) : devices.Plug(m);
        break;
      case Step::Unplug:
        report ? devices.Leave(m) : devices.Unplug(m);
        break;
      case Step::Repeat:
        if (report)
          devices.Report({hid::Change::Kind::Arrival, {m->path, m->identity, m->manufacturer}});
        break;
      case Step::LateRemoval:
        if (report)
          devices.Report({hid::Change::Kind::Removal, {m->path, previous[step.module], {}}});
        break;
    }
  }

  std::map<std::string, std::shared_ptr<hid::fake::FakeModule>> modules;
  std::map<std::string, std::string> previous;  // the plug-in before the last, per module
};

TEST_P(HotPlug, EndsAsAListingWouldGive) {
  const auto& [c, way] = GetParam();
  if (c.ready_at_start) devices.Plug(Get("ready"));
  Start();
  std::size_t start = Texts().size();
  devices.fail_listing = c.listing_fails;
  for (const Step& step : c.steps) Run(step, way == Way::Events);
  if (way == Way::Listing) devices.Notify();
  toolkit.SignalReadable(devices.NoticeFd());
  toolkit.ProcessMessages();  // the reconciliation
  if (c.listing_fails) {
    devices.fail_listing = false;
    Notice();
  }
  std::vector<std::string> texts(Texts().begin() + static_cast<long>(start), Texts().end());
  EXPECT_EQ(texts, c.texts);
  std::vector<std::string> held, listed;
  for (const hid::TJvHidDevice* d : form->HidDeviceController->Devices())
    held.push_back(d->Info().identity);
  for (const hid::DeviceInfo& d : devices.List()) listed.push_back(d.identity);
  std::sort(held.begin(), held.end());  // held in the order of arrival
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(held, listed);
}

const char kGone[] = "USB-устройство извлечено";
const std::vector<HotPlugCase> kHotPlugCases = {
    {"NewcomerInThenReadyOutInOneWakeUp",
     true,
     {{Step::Plug, "new"}, {Step::Unplug, "ready"}},
     {kGone, "USB-устройство ID=2 подключено"}},
    {"AnArrivalNeverReportedThenAnotherDevicesNotice",
     false,
     {{Step::Plug, "new", false}, {Step::Plug, "other"}},
     {"USB-устройство ID=2 подключено"}},
    {"ReadyRemovalNeverReportedANewModuleReportedAtItsPath",
     true,
     {{Step::Unplug, "ready", false}, {Step::Plug, "at-its-place"}},
     {kGone, "USB-устройство ID=4 подключено"}},
    {"ReadyGoneWithoutANoticeThenAnotherDevicesNotice",
     true,
     {{Step::Unplug, "ready", false}, {Step::Plug, "other"}},
     {kGone}},
    {"RemovalThenArrival",
     true,
     {{Step::Unplug, "ready"}, {Step::Plug, "new"}},
     {kGone, "USB-устройство ID=2 подключено"}},
    {"ReplugWithinOneWakeUp",
     true,
     {{Step::Unplug, "ready"}, {Step::Plug, "ready"}},
     {kGone, "USB-устройство ID=1 подключено"}},
    {"ReplugWhoseRemovalWasLost",
     true,
     {{Step::Unplug, "ready", false}, {Step::Plug, "ready"}},
     {kGone, "USB-устройство ID=1 подключено"}},
    {"DoubleArrivalOfADeviceThatStayed",
     true,
     {{Step::Repeat, "ready"}, {Step::Repeat, "ready"}},
     {}},
    {"ArrivalRepeatedAfterItsFirstNotice",
     false,
     {{Step::Plug, "new"}, {Step::Repeat, "new"}},
     {"USB-устройство ID=2 подключено"}},
    {"RemovalOfADeviceNeverHeld",
     true,
     {{Step::Plug, "new", false}, {Step::Unplug, "new"}, {Step::Plug, "other"}},
     {}},
    {"CameAndWentWithinOneWakeUp", false, {{Step::Plug, "new"}, {Step::Unplug, "new"}}, {}},
    {"LateRemovalOfAnEarlierPlugIn",
     true,
     {{Step::Unplug, "ready", false}, {Step::Plug, "ready"}, {Step::LateRemoval, "ready"}},
     {kGone, "USB-устройство ID=1 подключено"}},
    {"EveryEventLostThenAnotherDevicesNotice",
     true,
     {{Step::Unplug, "ready", false}, {Step::Plug, "new", false}, {Step::Plug, "other"}},
     {kGone, "USB-устройство ID=2 подключено"}},
    {"TwoModulesArriveTheFirstIsTaken",
     false,
     {{Step::Plug, "new"}, {Step::Plug, "second"}},
     {"USB-устройство ID=2 подключено"}},
    {"ReadyOutAndTwoNewcomersTheFirstIsTaken",
     true,
     {{Step::Plug, "new"}, {Step::Plug, "second"}, {Step::Unplug, "ready"}},
     {kGone, "USB-устройство ID=2 подключено"}},
    {"AFailingListingIsRepairedByTheNextNotice",
     true,
     {{Step::Unplug, "ready"}, {Step::Plug, "new", false}},
     {kGone, "USB-устройство ID=2 подключено"},
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, HotPlug,
                         ::testing::Combine(::testing::ValuesIn(kHotPlugCases),
                                            ::testing::Values(Way::Events, Way::Listing)),
                         [](const ::testing::TestParamInfo<HotPlug::ParamType>& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == Way::Events ? "_Events" : "_Listing");
                         });

}  // namespace
