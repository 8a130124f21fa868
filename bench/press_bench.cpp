// In-process figures: one "Включить!" press through the window against the two raw transfers it
// needs, and start-up with many other HID devices listed.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Unit.h"
#include "device/device.h"
#include "forms/headless/headless.h"
#include "hid/fake/fake.h"

namespace {

constexpr std::chrono::microseconds kTransferCost{250};  // a full-speed control transfer or so

hid::fake::FakeModule Module() {
  hid::fake::FakeModule m;
  m.manufacturer = device::Widen(device::VENDOR_NAME_1);
  return m;
}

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

void BM_Press(benchmark::State& state) {
  Utility u;
  auto module = u.devices.Plug(Module());
  module->cost = kTransferCost;
  u.Start();
  for (auto _ : state) u.toolkit.Click(*u.form->STATE_ON);
  if (u.form->StatusBar->SimpleText() != "Нагрузка включена") state.SkipWithError("no success");
}
BENCHMARK(BM_Press)->Unit(benchmark::kNanosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_RawTransfers(benchmark::State& state) {
  hid::fake::FakeSystem devices;
  auto module = devices.Plug(Module());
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
