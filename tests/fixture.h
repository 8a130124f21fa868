// The window class over the headless backend and the fake module: a started utility, a sane
// module to change one field at a time, and access to the device members.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/Unit.h"
#include "forms/headless/headless.h"
#include "hid/fake/fake.h"
#include "tmain_access.h"

using hid::fake::SaneModule;

// A device of another maker, which the utility must never open.
inline hid::fake::FakeModule OtherDevice(std::u16string name, std::string path = "/dev/hidraw9") {
  hid::fake::FakeModule m;
  m.manufacturer = std::move(name);
  m.path = std::move(path);
  m.may_open = false;
  return m;
}

// Every call that the fake refuses fails the test that made it, at the call.
inline void FailOnRefusal(hid::fake::FakeSystem& devices) {
  devices.refused = [](const std::string& what) { ADD_FAILURE() << "the fake refused: " << what; };
}

class MainFixture : public ::testing::Test {
 public:
  MainFixture() { FailOnRefusal(devices); }
  // Builds the window and runs the loop once, as start-up does: the controller's first notice
  // reports the devices plugged in beforehand.
  void Start() {
    app_ = std::make_unique<forms::TApplication>(toolkit);
    app_->Title = "QL502_Example";
    app_->CreateForm(form, devices);
    toolkit.ProcessMessages();
  }
  void TearDown() override { app_.reset(); }

  // The system's device-change notice, delivered from the loop.
  void Notice() {
    devices.Notify();
    toolkit.SignalReadable(devices.NoticeFd());
  }
  void Click(forms::TButton* button) { toolkit.Click(*button); }

  std::string Status() const { return form->StatusBar->SimpleText(); }
  const std::vector<std::string>& Texts() const { return toolkit.Texts(*form->StatusBar); }
  bool Ready() const { return TMainAccess::READY(*form); }
  hid::TJvHidDevice* Dev() const { return TMainAccess::DEV(*form); }

  forms::headless::HeadlessToolkit toolkit;
  hid::fake::FakeSystem devices;
  TMain* form = nullptr;

 private:
  std::unique_ptr<forms::TApplication> app_;
};
