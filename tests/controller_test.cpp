#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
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
    controller = std::make_unique<hid::TJvHidDeviceController>(nullptr, loop, system);
    controller->OnArrival.Bind([this](TJvHidDevice* d) { Record("+", d); });
    controller->OnRemoval.Bind([this](TJvHidDevice* d) { Record("-", d); });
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
  std::unique_ptr<hid::TJvHidDeviceController> controller;
  std::vector<std::string> events;
  std::vector<TJvHidDevice*> objects;
};

TEST_F(Controller, ReportsThePresentDevicesOnlyFromThePostedNotice) {
  system.Plug(Named(u"a", "/dev/hidraw0"));
  system.Plug(Named(u"b", "/dev/hidraw1"));
  controller = std::make_unique<hid::TJvHidDeviceController>(nullptr, loop, system);
  controller->OnArrival.Bind([this](TJvHidDevice* d) { Record("+", d); });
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
  controller->OnArrival.Bind([this](TJvHidDevice* d) {
    Record("+", d);
    throw std::runtime_error("handler fault");
  });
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

  controller->OnRemoval.Bind([&](TJvHidDevice* d) {
    EXPECT_EQ(a->connections, 0);  // closed before the handler runs
    Record("-", d);
  });
  system.Leave(a);
  loop.SignalReadable(system.NoticeFd());
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0", "-/dev/hidraw0"));
  EXPECT_EQ(objects[0], objects[1]);
  EXPECT_FALSE(objects[0]->Plugged());
  EXPECT_EQ(a->opens, 1);  // the one OpenFile: a removal opens nothing
  EXPECT_EQ(system.listings, 1);
  EXPECT_THAT(controller->Devices(), IsEmpty());
}

TEST_F(Controller, AppliesTheEventsOfOneWakeUpInTheirOrder) {
  auto a = system.Plug(Named(u"a", "/dev/hidraw0"));
  loop.ProcessMessages();
  events.clear();
  objects.clear();

  auto b = system.Arrive(Named(u"b", "/dev/hidraw1"));
  system.Leave(a);
  auto c = system.Arrive(Named(u"c", "/dev/hidraw0"));  // the node reused at once
  system.Leave(b);
  loop.SignalReadable(system.NoticeFd());
  EXPECT_THAT(events,
              ElementsAre("+/dev/hidraw1", "-/dev/hidraw0", "+/dev/hidraw0", "-/dev/hidraw1"));
  EXPECT_NE(objects[1], objects[2]);  // the reused node is a new device
  ASSERT_THAT(controller->Devices(), ElementsAre(objects[2]));
  EXPECT_EQ(system.listings, 1);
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
  EXPECT_THAT(events, ElementsAre("+/dev/hidraw0", "+/dev/hidraw2"));
  EXPECT_EQ(unseen->opens, 0);
  EXPECT_EQ(system.listings, 1);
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

}  // namespace
