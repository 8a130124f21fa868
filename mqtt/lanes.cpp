#include "mqtt/lanes.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace mqtt {

// The device object asks its loop only to run its transfers (here, on the lane's thread, where
// blocking holds up this module alone) and whether to stop.
class Line::Loop : public loop::EventLoop {
 public:
  explicit Loop(const std::atomic<bool>& ending) : ending_(ending) {}
  void Post(std::function<void()> message) override { message(); }
  std::unique_ptr<loop::Watch> Repeat(std::chrono::milliseconds, std::function<void()>) override {
    throw std::logic_error("a module's lane has no timers");
  }
  bool Stopping() const override { return ending_; }

 private:
  const std::atomic<bool>& ending_;
};

Line::Line(hid::DeviceSystem& system, const hid::DeviceInfo& info)
    : loop_(std::make_unique<Loop>(ending_)),
      device_(std::make_unique<hid::TJvHidDevice>(system, *loop_, info)) {}

Line::~Line() {
  try {
    device_->CloseFile();
  } catch (...) {
    // A node that has gone is closed quietly.
  }
}

core::Exchange Line::Exchange(std::chrono::milliseconds wait) {
  return {device_.get(), in_, out_, progress_, wait};
}

struct ThreadLanes::Returns {
  explicit Returns(int descriptor) : fd(descriptor) {}
  ~Returns() { close(fd); }

  // From any thread.
  void Add(std::function<void()> done) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      due.push_back(std::move(done));
    }
    std::uint64_t one = 1;
    // Fails only where the counter is full, and then the loop is woken already.
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }

  // On the loop: every callback due, in the order their jobs ended.
  void Deliver() {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = read(fd, &count, sizeof count);
    std::deque<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> lock(mutex);
      now.swap(due);
    }
    for (auto& done : now) done();
  }

  const int fd;
  std::mutex mutex;
  std::deque<std::function<void()>> due;
};

namespace {

// What a lane's thread and the loop share: the jobs waiting, and whether the lane was dropped.
struct Track {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::function<void(Line&)>, std::function<void()>>> jobs;
  bool dropped = false;
  Line* line = nullptr;  // while the thread has it
};

class ThreadLane : public Lane {
 public:
  ThreadLane(hid::DeviceSystem& system, hid::DeviceInfo info,
             std::shared_ptr<ThreadLanes::Returns> returns)
      : track_(std::make_shared<Track>()) {
    // Everything the thread touches is its own or shared with it: it may outlive the bridge.
    std::thread([&system, info = std::move(info), returns = std::move(returns), track = track_] {
      Work(system, info, *returns, track);
    }).detach();
  }

  ~ThreadLane() override {
    {
      std::lock_guard<std::mutex> lock(track_->mutex);
      track_->dropped = true;
      track_->jobs.clear();
      if (track_->line) track_->line->End();
    }
    track_->wake.notify_one();
  }

  void Run(std::function<void(Line&)> job, std::function<void()> done) override {
    {
      std::lock_guard<std::mutex> lock(track_->mutex);
      track_->jobs.emplace_back(std::move(job), std::move(done));
    }
    // Once the lock is free: on one processor the thread woken would run at once, only to wait
    // for it.
    track_->wake.notify_one();
  }

 private:
  static void Work(hid::DeviceSystem& system, const hid::DeviceInfo& info,
                   ThreadLanes::Returns& returns, const std::shared_ptr<Track>& track) {
    Line line(system, info);
    std::unique_lock<std::mutex> lock(track->mutex);
    track->line = &line;
    for (;;) {
      track->wake.wait(lock, [&] { return track->dropped || !track->jobs.empty(); });
      if (track->dropped) break;
      auto [job, done] = std::move(track->jobs.front());
      track->jobs.pop_front();
      lock.unlock();
      job(line);
      // The lane may have been dropped meanwhile: the loop asks at delivery, where it drops.
      returns.Add([track, done = std::move(done)] {
        bool dropped;
        {
          std::lock_guard<std::mutex> guard(track->mutex);
          dropped = track->dropped;
        }
        if (!dropped) done();
      });
      lock.lock();
    }
    track->line = nullptr;
  }

  std::shared_ptr<Track> track_;
};

}  // namespace

ThreadLanes::ThreadLanes(loop::EventLoop& loop, hid::DeviceSystem& system) : system_(system) {
  loop::DescriptorWatcher* descriptors = loop.Descriptors();
  if (!descriptors) throw std::runtime_error("the event loop watches no descriptors");
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  returns_ = std::make_shared<Returns>(fd);
  watch_ = descriptors->WatchReadable(fd, [returns = returns_.get()] { returns->Deliver(); });
}

ThreadLanes::~ThreadLanes() {
  watch_.reset();
}

std::unique_ptr<Lane> ThreadLanes::Open(const hid::DeviceInfo& info) {
  return std::make_unique<ThreadLane>(system_, info, returns_);
}

}  // namespace mqtt
