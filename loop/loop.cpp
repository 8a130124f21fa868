#include "loop/loop.h"

#include <deque>
#include <thread>
#include <utility>

namespace loop {

namespace {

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
    --free_;  // this job's thread
    wake_.notify_one();
  }

 private:
  // More idle threads than this end: only a hang makes a second one.
  static constexpr int kKeptIdle = 2;

  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      if (free_ >= kKeptIdle) return;
      ++free_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  int free_ = 0;  // threads that are waiting for a job, less those promised to queued jobs
};

}  // namespace

std::shared_ptr<Aside> Aside::Start(std::function<void()> work) {
  auto aside = std::make_shared<Aside>();
  Workers::Shared().Run([aside, work = std::move(work)]() mutable {
    work();
    work = nullptr;  // what it holds (a connection) goes before the waiter hears of the end
    std::lock_guard lock(aside->mutex_);
    aside->done_ = true;
    aside->ended_.notify_all();
    if (aside->wake_) aside->wake_();  // under the lock: Forget cannot end the waiter meanwhile
  });
  return aside;
}

bool Aside::WaitFor(std::chrono::microseconds time) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, time, [this] { return done_; });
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
