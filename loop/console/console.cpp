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
  return std::fflush(file) == 0 && !std::ferror(file);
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
    std::function<void()> message = std::move(posted_.front());
    posted_.pop_front();
    Deliver(message);
  }
}

void ConsoleLoop::ProcessMessages() {
  Drain();
}

void ConsoleLoop::DeliverCommand(const std::function<void()>& command) {
  seen_signals_ = system_->Signals();
  Deliver(command);
}

std::optional<ConsoleLoop::Clock::duration> ConsoleLoop::Tick() {
  Clock::time_point now = Clock::now();
  std::vector<int> due;
  for (const auto& [id, timer] : timers_)
    if (timer->next <= now) due.push_back(id);
  for (int id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // ended by an earlier tick
    std::shared_ptr<Timer> timer = it->second;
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
  for (;;) {
    Drain();
    std::optional<Clock::duration> timeout = Tick();
    Drain();
    if (closed_) return Stop::Closed;
    if (signal_ || stopped_) return Stop::Interrupted;
    if (deadline) {
      Clock::duration left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Stop::Deadline;
      if (!timeout || left < *timeout) timeout = left;
    }
    if (int signal = system_->Wait(timeout)) {
      signal_ = signal;
      seen_signals_ = system_->Signals();  // the caller hears of it
    }
  }
}

void ConsoleLoop::CatchInterrupts() {
  signal_ = 0;
  stopped_ = false;
  system_->CatchInterrupts();
  seen_signals_ = system_->Signals();
}

bool ConsoleLoop::Stopping() const {
  return system_->Signals() != seen_signals_;
}

int ConsoleLoop::Interrupted() {
  seen_signals_ = system_->Signals();
  if (!signal_) signal_ = system_->Pending();
  return signal_;
}

}  // namespace loop::console
