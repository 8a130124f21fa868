/*
 * Runs an event loop without windows. RunUntil delivers posted messages, ticks the due timers,
 * then waits in System until the next timer, the deadline, a watched event or a signal. Callbacks
 * may post messages or end timers, so each is taken out or held before it is delivered. An
 * interrupt stays recorded until CatchInterrupts, so later runs end after one pass.
 */
#include "forms/console/console.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "forms/console/console_system.h"

namespace forms::console {

bool WriteBytes(Stream stream, std::string_view text) {
  FILE* file = stream == Stream::Output ? stdout : stderr;
  // The line and its end in one piece: standard error, unbuffered, writes each call at once.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), file);
  // The flush brings a write failure out here; the stream's error flag stays set, so an earlier
  // failure counts too.
  return std::fflush(file) == 0 && !std::ferror(file);
}

namespace {

// Reads OnStatus at each change, so a replacement takes effect from the next text.
class StatusLine : public Peer {
 public:
  StatusLine(const TStatusBar& bar, const ConsoleToolkit& toolkit) : bar_(bar), toolkit_(toolkit) {
    if (!bar_.SimpleText().empty()) Changed();  // written before the form was realised
  }
  void Changed() override {
    if (toolkit_.OnStatus) toolkit_.OnStatus(bar_.SimpleText());
  }

 private:
  const TStatusBar& bar_;
  const ConsoleToolkit& toolkit_;
};

}  // namespace

ConsoleToolkit::ConsoleToolkit() : system_(std::make_unique<System>(*this)) {}

ConsoleToolkit::~ConsoleToolkit() = default;

void ConsoleToolkit::Post(std::function<void()> message) {
  posted_.push_back(std::move(message));
}

DescriptorWatcher* ConsoleToolkit::Descriptors() {
  return system_->Descriptors();
}

std::unique_ptr<Watch> ConsoleToolkit::Repeat(std::chrono::milliseconds period,
                                              std::function<void()> tick) {
  int id = next_timer_++;
  timers_[id] = std::make_shared<Timer>(Timer{period, Clock::now() + period, std::move(tick)});
  return std::make_unique<Ending>([this, id] { timers_.erase(id); });
}

void ConsoleToolkit::Realize(TForm& form) {
  for (const auto& component : form.Components())
    if (auto* bar = dynamic_cast<TStatusBar*>(component.get()))
      bar->AttachPeer(std::make_unique<StatusLine>(*bar, *this));
}

void ConsoleToolkit::Run(TForm&) {
  RunUntil(std::nullopt);
}

// Only sets a flag: the loop finishes its current messages and ticks before it ends.
void ConsoleToolkit::Close(TForm&) {
  closed_ = true;
}

void ConsoleToolkit::ShowError(TForm*, const std::string& caption, const std::string& text) {
  WriteLine(Stream::Error, caption + ": " + text);
}

bool ConsoleToolkit::OpenURL(TForm&, const std::string&) {
  return false;
}

void ConsoleToolkit::Drain() {
  while (!posted_.empty()) {
    std::function<void()> message = std::move(posted_.front());
    posted_.pop_front();
    Deliver(message);
  }
}

void ConsoleToolkit::ProcessMessages() {
  Drain();
}

void ConsoleToolkit::Press(TButton& button) {
  seen_signals_ = system_->Signals();
  Deliver([&button] { button.Click(); });
}

std::optional<ConsoleToolkit::Clock::duration> ConsoleToolkit::Tick() {
  Clock::time_point now = Clock::now();
  // The due IDs are collected first, since a tick may add or erase timers while the map would be
  // walked.
  std::vector<int> due;
  for (const auto& [id, timer] : timers_)
    if (timer->next <= now) due.push_back(id);
  for (int id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // ended by an earlier tick
    std::shared_ptr<Timer> timer = it->second;
    // Counted from now, so missed periods are not made up: a 100 ms timer ticked 350 ms late ticks
    // once, then 100 ms later.
    timer->next = now + timer->period;
    Deliver(timer->tick);
  }
  std::optional<Clock::duration> next;
  for (const auto& [id, timer] : timers_) {
    // Zero for a timer that fell due during the ticks: the wait then returns at once.
    Clock::duration left = std::max(timer->next - Clock::now(), Clock::duration::zero());
    if (!next || left < *next) next = left;
  }
  return next;
}

ConsoleToolkit::Stop ConsoleToolkit::RunUntil(std::optional<Clock::time_point> deadline) {
  closed_ = false;
  for (;;) {
    Drain();
    std::optional<Clock::duration> timeout = Tick();
    // Delivers what the ticks posted; otherwise it would sit through the wait below.
    Drain();
    if (closed_) return Stop::Closed;
    if (signal_ || stopped_) return Stop::Interrupted;
    if (deadline) {
      Clock::duration left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Stop::Deadline;
      // The nearer limit wins: a timer due in 400 ms and a deadline in 150 ms give a wait of 150
      // ms.
      if (!timeout || left < *timeout) timeout = left;
    }
    if (int signal = system_->Wait(timeout)) {
      signal_ = signal;
      seen_signals_ = system_->Signals();  // the caller hears of it
    }
  }
}

void ConsoleToolkit::CatchInterrupts() {
  signal_ = 0;
  stopped_ = false;
  system_->CatchInterrupts();
  seen_signals_ = system_->Signals();
}

// Compares the caught count itself, so it notices a signal while a command keeps the loop from
// waiting.
bool ConsoleToolkit::Stopping() const {
  return system_->Signals() != seen_signals_;
}

int ConsoleToolkit::Interrupted() {
  seen_signals_ = system_->Signals();
  // Picks up a signal that came outside a wait; one already recorded is kept.
  if (!signal_) signal_ = system_->Pending();
  return signal_;
}

}  // namespace forms::console
