// Each module's exchanges apart from the bridge's loop and from every other module's: a module
// that stops answering holds up its own lane only. A lane opens a device object of its own on
// the module's node and runs that module's jobs one after another; the loop hands it a job and
// is called back once the job has ended. Depends on core/ (the exchange), hid/ and loop/ (the
// loop's descriptor watching).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/exchange.h"
#include "device/status.h"
#include "hid/hid.h"
#include "loop/loop.h"

namespace mqtt {

// What one module's jobs work with, owned by its lane: the lane's own device object and the
// exchange state.
class Line {
 public:
  Line(hid::DeviceSystem& system, const hid::DeviceInfo& info);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // The module's exchange on the lane's own device object (its taking opens it), waiting at most
  // `wait` for the module's lock.
  core::Exchange Exchange(std::chrono::milliseconds wait);
  // Set when the module has gone or the program ends: a job makes no more attempts.
  void End() { ending_ = true; }

 private:
  class Loop;  // the device's loop on the lane: Stopping is `ending_`

  std::atomic<bool> ending_{false};
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<hid::TJvHidDevice> device_;
  device::TReport in_{}, out_{};
  core::Progress progress_ = [](status::Step) {};  // a job's result tells all
};

// One module's lane. Destroying it drops the jobs not yet started and the callbacks of all, and
// never waits: a job under way ends by itself, with its line.
class Lane {
 public:
  virtual ~Lane() = default;
  // `job` runs with the module's line after the jobs handed over before it; `done` runs on the
  // loop afterwards, unless the lane has been destroyed meanwhile.
  virtual void Run(std::function<void(Line&)> job, std::function<void()> done) = 0;
};

class Lanes {
 public:
  virtual ~Lanes() = default;
  // A lane for the module on this node; its line opens the node first.
  virtual std::unique_ptr<Lane> Open(const hid::DeviceInfo& info) = 0;
};

// Lanes on threads of their own, their callbacks brought back into the loop by a descriptor it
// watches.
class ThreadLanes : public Lanes {
 public:
  // Throws std::runtime_error where the loop watches no descriptors or no descriptor is left.
  ThreadLanes(loop::EventLoop& loop, hid::DeviceSystem& system);
  ~ThreadLanes() override;
  ThreadLanes(const ThreadLanes&) = delete;
  ThreadLanes& operator=(const ThreadLanes&) = delete;

  std::unique_ptr<Lane> Open(const hid::DeviceInfo& info) override;

  struct Returns;  // the callbacks due on the loop, shared with every lane's thread

 private:
  hid::DeviceSystem& system_;
  std::shared_ptr<Returns> returns_;
  std::unique_ptr<loop::Watch> watch_;
};

}  // namespace mqtt
