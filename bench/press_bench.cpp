// In-process figures: one press through the real Qt window (offscreen) against the two raw
// transfers it needs, and start-up with many other HID devices listed.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <memory>
#include <stdexcept>
#include <string>

#include "app/Unit.h"
#include "bench/paints.h"
#include "device/device.h"
#include "forms/headless/headless.h"
#include "forms/qt/qt_toolkit.h"
#include "hid/fake/fake.h"

namespace {

constexpr std::chrono::microseconds kTransferCost{250};  // a full-speed control transfer or so

struct Utility {
  forms::headless::HeadlessToolkit toolkit;
  hid::fake::FakeSystem devices;
  std::unique_ptr<forms::TApplication> app;
  TMain* form = nullptr;
  void Start() {
    app = std::make_unique<forms::TApplication>(toolkit);
    app->CreateForm(form, devices);
    toolkit.ProcessMessages();
  }
};

// The window as app/main.cpp builds it, shown offscreen, over the fake module. One for the
// process: Qt wants a single QApplication.
struct Window {
  forms::qt::QtToolkit toolkit;
  hid::fake::FakeSystem devices;
  std::shared_ptr<hid::fake::FakeModule> module = devices.Plug(hid::fake::SaneModule());
  forms::TApplication app{toolkit};
  TMain* form = nullptr;
  std::unique_ptr<Paints> paints;

  Window() {
    app.CreateForm(form, devices);
    toolkit.Show(*form);
    paints = std::make_unique<Paints>(toolkit.Window(*form)->findChild<QLabel*>("StatusBarText"));
    paints->Await(0);
  }
  QPushButton* Button(const char* name) const {
    return toolkit.Window(*form)->findChild<QPushButton*>(name);
  }
};

// "Включить!" and "Выключить!" in turn, each a real Qt click whose text is painted before the
// next press: what one press costs the operator, transfers included.
void BM_PressWindow(benchmark::State& state) {
  static Window w;
  w.module->cost = kTransferCost;
  QPushButton* on = w.Button("STATE_ON");
  QPushButton* off = w.Button("STATE_OFF");
  for (auto _ : state) {
    int before = w.paints->count;
    (w.form->StatusBar->SimpleText() == "Нагрузка включена" ? off : on)->click();
    if (!w.paints->Await(before)) {
      state.SkipWithError("the status line was not painted");
      break;
    }
  }
  const std::string& text = w.form->StatusBar->SimpleText();
  if (text != "Нагрузка включена" && text != "Нагрузка отключена")
    state.SkipWithError("no success");
}
// Its CPU column is the whole process's, every thread's time: what a press costs the machine.
BENCHMARK(BM_PressWindow)
    ->Unit(benchmark::kNanosecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_RawTransfers(benchmark::State& state) {
  hid::fake::FakeSystem devices;
  auto module = devices.Plug(hid::fake::SaneModule());
  module->cost = kTransferCost;
  hid::DeviceInfo info = devices.List().front();
  std::unique_ptr<hid::Connection> c = devices.Open(info);
  device::TReport request{0, device::CMD_SET_PORT, device::PORT_ON}, answer{};
  for (auto _ : state) {
    c->SetFeature(request);
    c->GetFeature(answer);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_RawTransfers)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// Start-up to the first listing handled, with N devices of other makers present.
void BM_StartupWithOtherDevices(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto u = std::make_unique<Utility>();
    for (int i = 0; i < state.range(0); ++i) {
      hid::fake::FakeModule other;
      other.manufacturer =
          u"Another Maker " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
      other.path = "/dev/hidraw" + std::to_string(i);
      other.may_open = false;
      u->devices.Plug(std::move(other));
    }
    state.ResumeTiming();
    u->Start();
    state.PauseTiming();
    if (!u->devices.violations.empty()) throw std::runtime_error(u->devices.violations.front());
    u.reset();
    state.ResumeTiming();
  }
  state.counters["opened"] = 0;  // any open of another maker's device throws above
}
BENCHMARK(BM_StartupWithOtherDevices)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
