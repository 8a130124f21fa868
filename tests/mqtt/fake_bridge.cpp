// The bridge over fake modules, on a real broker connection: for the tests of ql502ctl --broker
// on a machine without a module. Test-only; never installed.
//   fake_bridge [--module ID[:unconfirmed|:busy]]... [ql502-mqtt's options]
// A module given as ID answers as a sane module does; :unconfirmed never confirms a switch (nor
// reports its port); :busy is kept locked by "another program". SIGUSR1 unplugs every module,
// SIGUSR2 plugs them in again. Ends on SIGINT or SIGTERM as ql502-mqtt does.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hid/fake/fake.h"
#include "loop/console/console.h"
#include "mqtt/bridge.h"
#include "mqtt/client.h"
#include "mqtt/log.h"
#include "mqtt/options.h"
#include "mqtt_lanes.h"

namespace {

volatile std::sig_atomic_t replug = 0;  // 1: unplug, 2: plug in again

void OnSignal(int signal) {
  replug = signal == SIGUSR1 ? 1 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto log = [](const std::string& line) { mqtt::WriteLog(line, true); };
  std::vector<std::string> args;
  hid::fake::FakeSystem devices;
  std::vector<std::shared_ptr<hid::fake::FakeModule>> modules;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a != "--module" || i + 1 == argc) {
      args.push_back(a);
      continue;
    }
    std::string spec = argv[++i];
    hid::fake::FakeModule m = hid::fake::SaneModule();
    m.id = static_cast<std::uint32_t>(std::stoul(spec));
    m.path = "/dev/hidraw-fake-" + std::to_string(m.id);
    m.unequal = spec.ends_with(":unconfirmed");  // no port answer passes its check
    if (spec.ends_with(":busy")) {
      // Taken (its family, its ID) and read once; from then on another program holds it.
      m.lock_tries.assign(3, hid::Connection::Lock::Held);
      m.lock_tries.insert(m.lock_tries.end(), 1000000, hid::Connection::Lock::Busy);
    }
    modules.push_back(devices.Plug(std::move(m)));
  }
  char host[256] = "host";
  mqtt::Parsed parsed = mqtt::Load(args, "", host);
  if (parsed.exit >= 0) {
    log(parsed.message);
    return parsed.exit;
  }
  const mqtt::Options& o = parsed.options;
  loop::console::ConsoleLoop console;
  console.CatchInterrupts();
  std::signal(SIGUSR1, OnSignal);
  std::signal(SIGUSR2, OnSignal);
  mqtt::Client client(o, parsed.password, console, log);
  LoopLanes lanes(console, devices);  // the fake is not for threads: its jobs run on the loop
  mqtt::Bridge bridge(o, console, devices, lanes, client, log, "test");
  bridge.LockWait = std::chrono::milliseconds(200);
  client.OnOnline = [&bridge] { bridge.Online(); };
  client.OnMessage = [&bridge](std::string_view topic, std::string_view payload, bool retained,
                               const mqtt::V5Reply* asks) {
    bridge.Message(topic, payload, retained, asks);
  };
  int exit = 0;
  client.OnRefused = [&exit] { exit = mqtt::EXIT_CREDENTIALS; };
  auto replugs = console.Repeat(std::chrono::milliseconds(20), [&] {
    if (replug == 1)
      for (auto& m : modules) devices.Leave(m);
    if (replug == 2)
      for (auto& m : modules) devices.Arrive(m);
    replug = 0;
  });
  console.Post([&client] { client.Start(); });
  while (exit == 0 && !console.Interrupted())
    console.RunUntil(loop::console::ConsoleLoop::Clock::now() + std::chrono::seconds(1));
  if (exit) return exit;
  bridge.Offline();
  client.Stop(std::chrono::seconds(2));
  return 0;
}
