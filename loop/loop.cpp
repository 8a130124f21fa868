// The event loop seam's shared part: the threads that Aside's calls run on, and the delivery of
// messages that every loop makes (an exception shown, what comes during an Await held).
#include "loop/loop.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <utility>

namespace loop {

namespace {

// Whether the last call ended within Aside::kPolling. Only then is the next hand-over polled
// for: a call that takes longer (a nap while another program holds the module, a module that
// does not answer) is waited for asleep, and so is the call after it.
std::atomic<bool> calls_are_brief{true};

// Whether the next hand-over is worth polling for: the calls are brief, and more than one
// processor may run this process now (its affinity, where the system tells it).
bool PollHandOvers() {
  if (!calls_are_brief.load(std::memory_order_relaxed)) return false;
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
#endif
  return std::thread::hardware_concurrency() > 1;
}

// One turn of a polling loop: tells the processor that this is a wait.
void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Polls `done` for at most `time`; true when it came true.
template <typename Done>
bool PollFor(std::chrono::microseconds time, Done done) {
  const auto end = std::chrono::steady_clock::now() + time;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    Relax();
  }
}

// The threads Aside's calls run on, kept while idle so that a transfer does not wait for a thread
// to start. Each call takes a thread of its own, so a call that hangs delays no other.
class Workers {
 public:
  static Workers& Shared() {
    // Never destroyed: a call that hangs may still run on its thread when the program ends.
    static Workers* workers = new Workers;
    return *workers;
  }

  void Run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (free_ == 0) {  // before the job is queued: a thread that cannot start leaves none behind
      std::thread([this] { Serve(); }).detach();
      ++free_;
    }
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    --free_;                                // this job's thread
    if (polling_ == 0) wake_.notify_one();  // a polling worker takes it without being woken
  }

 private:
  // More idle threads than this end: only a hang makes a second one.
  static constexpr int kKeptIdle = 2;

  void Serve() {
    std::unique_lock lock(mutex_);
    bool poll = false;  // after a job, where another processor may run the next one's caller
    for (;;) {
      if (poll && jobs_.empty()) {
        ++polling_;
        lock.unlock();
        PollFor(Aside::kPolling, [this] { return queued_.load(std::memory_order_acquire) > 0; });
        lock.lock();
        --polling_;
      }
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      lock.unlock();
      job();
      job = nullptr;
      poll = PollHandOvers();
      lock.lock();
      if (free_ >= kKeptIdle) return;
      ++free_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), for the polling workers
  int polling_ = 0;                     // workers polling for a job rather than waiting
  int free_ = 0;  // threads that are waiting for a job, less those promised to queued jobs
};

}  // namespace

std::shared_ptr<Aside> Aside::Start(std::function<void()> work) {
  auto aside = std::make_shared<Aside>();
  Workers::Shared().Run([aside, work = std::move(work)]() mutable {
    const auto start = std::chrono::steady_clock::now();
    work();
    calls_are_brief.store(std::chrono::steady_clock::now() - start < kPolling,
                          std::memory_order_relaxed);
    work = nullptr;  // what it holds (a connection) goes before the waiter hears of the end
    std::lock_guard lock(aside->mutex_);
    aside->done_ = true;
    aside->ended_.notify_all();
    if (aside->wake_) aside->wake_();  // under the lock: Forget cannot end the waiter meanwhile
  });
  return aside;
}

bool Aside::WaitFor(std::chrono::microseconds time) const {
  const auto start = std::chrono::steady_clock::now();
  if (PollHandOvers() &&
      PollFor(std::min(time, kPolling), [this] { return done_.load(std::memory_order_acquire); }))
    return true;
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, start + time, [this] { return done_.load(); });
}

bool Aside::OnEnd(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (done_) return false;
  wake_ = std::move(wake);
  return true;
}

bool Aside::Done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void Aside::Forget() {
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

void EventLoop::Run(const std::function<void()>& message) const {
  try {
    message();
  } catch (...) {
    if (on_exception_) on_exception_();
  }
}

void EventLoop::Deliver(const std::function<void()>& message) const {
  if (holding_ > 0) {  // from the loop inside an Await: after the delivery under way
    held_.push_back(message);
    return;
  }
  ++delivering_;
  Run(message);
  --delivering_;
  if (delivering_ > 0) return;
  while (!held_.empty()) {
    // What came while the program was ending is of no use any more.
    if (Stopping()) {
      held_.clear();
      break;
    }
    std::function<void()> next = std::move(held_.front());
    held_.pop_front();
    ++delivering_;
    Run(next);
    --delivering_;
  }
}

}  // namespace loop
