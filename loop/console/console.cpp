/*
 * Runs a console program's event loop: each round delivers posted messages, then due timers, then
 * whatever those posted, and waits until the next timer or the deadline. Signals are recorded in
 * atomics apart from the messages, and the loop looks at them between rounds. A running command
 * can notice one earlier, because the arrival count then differs from the count last seen.
 */
#include "loop/console/console.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "loop/console/console_system.h"

namespace loop::console {

bool WriteBytes(Stream stream, std::string_view text) {
  FILE* file = stream == Stream::Output ? stdout : stderr;
  // The line and its end in one piece: standard error, unbuffered, writes each call at once.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), file);
  // The stream's error flag is sticky, so after one failed write later calls also return false
  // until something clears it.
  return std::fflush(file) == 0 && !std::ferror(file);
}

void Arrivals::Record(int signal) noexcept {
  unsigned order = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (order == 0) order = 1;  // the count wrapped: 0 stands for none
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    // Reset for each kind, since a failed exchange overwrites it. Only a kind's first arrival sets
    // its order; a repeat just raises the count.
    unsigned none = 0;
    if (kKinds[i] == signal) came_[i].compare_exchange_strong(none, order);
  }
}

int Arrivals::Next() const {
  int next = 0;
  unsigned first = 0;  // the order of `next`, once it is one that ends
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    unsigned order = came_[i].load();
    if (!order) continue;
    if (kKinds[i] == kHangUp) {
      // Leaves first at 0, so an ending signal replaces the hang-up whichever came first: hang-up
      // 1, others 3 and 2 gives the one with 2.
      if (!next) next = kHangUp;
    } else if (!first || order < first) {
      next = kKinds[i];
      first = order;
    }
  }
  return next;
}

void Arrivals::Take(int signal) {
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i] == signal) came_[i].store(0);
}

void Arrivals::Forget() {
  for (auto& came : came_) came.store(0);
}

unsigned Arrivals::Count() const {
  return count_.load(std::memory_order_relaxed);
}

ConsoleLoop::ConsoleLoop() : system_(std::make_unique<System>(*this)) {}

ConsoleLoop::~ConsoleLoop() = default;

void ConsoleLoop::Post(std::function<void()> message) {
  posted_.push_back(std::move(message));
}

DescriptorWatcher* ConsoleLoop::Descriptors() {
  return system_->Descriptors();
}

std::unique_ptr<Watch> ConsoleLoop::Repeat(std::chrono::milliseconds period,
                                           std::function<void()> tick) {
  int id = next_timer_++;
  timers_[id] = std::make_shared<Timer>(Timer{period, Clock::now() + period, std::move(tick)});
  return std::make_unique<Ending>([this, id] { timers_.erase(id); });
}

void ConsoleLoop::Drain() {
  while (!posted_.empty()) {
    // Taken off the queue before it runs, so a message that posts or drains again cannot run
    // twice.
    std::function<void()> message = std::move(posted_.front());
    posted_.pop_front();
    Deliver(message);
  }
}

void ConsoleLoop::ProcessMessages() {
  Drain();
}

void ConsoleLoop::DeliverCommand(const std::function<void()>& command) {
  seen_signals_ = system_->Interrupts().Count();
  Deliver(command);
}

std::optional<ConsoleLoop::Clock::duration> ConsoleLoop::Tick() {
  Clock::time_point now = Clock::now();
  // Collected first, because a tick may add or erase timers while the map is being walked.
  std::vector<int> due;
  for (const auto& [id, timer] : timers_)
    if (timer->next <= now) due.push_back(id);
  for (int id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // ended by an earlier tick
    // Keeps the timer alive if its own tick erases it from the map.
    std::shared_ptr<Timer> timer = it->second;
    // Counted from now, so missed periods are not made up: period 1000 ms, due at 5000, run at
    // 7300, next at 8300.
    timer->next = now + timer->period;
    Deliver(timer->tick);
  }
  std::optional<Clock::duration> next;
  for (const auto& [id, timer] : timers_) {
    Clock::duration left = std::max(timer->next - Clock::now(), Clock::duration::zero());
    if (!next || left < *next) next = left;
  }
  return next;
}

ConsoleLoop::Stop ConsoleLoop::RunUntil(std::optional<Clock::time_point> deadline) {
  closed_ = false;
  return Run(deadline);
}

ConsoleLoop::Stop ConsoleLoop::Run(std::optional<Clock::time_point> deadline) {
  for (;;) {
    Drain();
    std::optional<Clock::duration> timeout = Tick();
    // Without this, messages posted by the ticks would sit through the wait.
    Drain();
    if (closed_) return Stop::Closed;
    if (stopped_) return Stop::Interrupted;
    if (system_->Interrupts().Next()) {
      seen_signals_ = system_->Interrupts().Count();  // the caller hears of it
      return Stop::Interrupted;
    }
    if (deadline) {
      Clock::duration left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Stop::Deadline;
      if (!timeout || left < *timeout) timeout = left;
    }
    system_->Wait(timeout);
  }
}

ConsoleLoop::Stop ConsoleLoop::Serve(const std::function<void()>& reload) {
  closed_ = false;
  for (;;) {
    // Run, not RunUntil, which would clear a close requested during the reload.
    Stop stop = Run(std::nullopt);
    if (stop != Stop::Interrupted || stopped_ || !System::kHangUpReloads ||
        Interrupted() != kHangUp)
      return stop;
    // Taken before the reload reads anything: one that comes from now on asks for another.
    system_->Interrupts().Take(kHangUp);
    reload();
  }
}

void ConsoleLoop::CatchInterrupts() {
  stopped_ = false;
  system_->CatchInterrupts();
  system_->Interrupts().Forget();
  // Forget leaves the count alone, so earlier arrivals must be marked as seen here.
  seen_signals_ = system_->Interrupts().Count();
}

bool ConsoleLoop::Stopping() const {
  return system_->Interrupts().Count() != seen_signals_;
}

int ConsoleLoop::Interrupted() {
  // Marks the signal seen but does not take it: Stopping turns false, while Run still returns
  // Interrupted until Take or Forget.
  seen_signals_ = system_->Interrupts().Count();
  return system_->Interrupts().Next();
}

}  // namespace loop::console
