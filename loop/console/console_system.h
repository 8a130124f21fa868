// Inside the console loop: what each platform's file (console_posix.cpp, console_win32.cpp)
// gives the loop in console.cpp.
#pragma once

#include <atomic>
#include <iterator>

#include "loop/console/console.h"

namespace loop::console {

// Writes one line of UTF-8 text to the C stream and flushes it; false when that failed.
bool WriteBytes(Stream stream, std::string_view text);

// A subscription of the loop that ends by calling `end`.
class Ending : public Watch {
 public:
  explicit Ending(std::function<void()> end) : end_(std::move(end)) {}
  ~Ending() override { end_(); }

 private:
  std::function<void()> end_;
};

// The interrupts that have come and are not yet taken, each kind once however often it came, as
// the platform's handler records them: a signal handler on POSIX systems, the console's control
// handler on a thread of its own on Windows. Lock-free atomics only, so recording allocates
// nothing, takes no lock and is async-signal-safe.
class Arrivals {
 public:
  // From the handler: `signal` (kHangUp, kInterrupt or kTerminate) has come.
  void Record(int signal) noexcept;
  // The one to answer: the first that came of those that end, else kHangUp; 0 for none.
  int Next() const;
  // Forgets `signal`: one that comes from now on is recorded anew.
  void Take(int signal);
  void Forget();
  // How many have come in all, taken or not.
  unsigned Count() const;

 private:
  static constexpr int kKinds[] = {kInterrupt, kTerminate, kHangUp};
  static_assert(std::atomic<unsigned>::is_always_lock_free);

  std::atomic<unsigned> count_{0};
  // By kind: the count when it came, the first time since it was last taken; 0 for none.
  std::atomic<unsigned> came_[std::size(kKinds)] = {};
};

class ConsoleLoop::System {
 public:
  explicit System(ConsoleLoop& loop);
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // The descriptors a wait watches: on POSIX systems; none on Windows, where the HID layer's
  // notices come as window messages.
  DescriptorWatcher* Descriptors();
  // Waits until something watched is ready (and delivers it), the timeout passes (none: no
  // limit) or an interrupt comes (it is in Interrupts() then).
  void Wait(std::optional<Clock::duration> timeout);
  // Installs the platform's handler, which records into Interrupts() from then on.
  void CatchInterrupts();
  Arrivals& Interrupts() { return interrupts_; }
  // Whether SIGHUP may ask for a reload: not where it stands for the console's closing.
  static const bool kHangUpReloads;

 private:
  struct State;
  Arrivals interrupts_;
  std::unique_ptr<State> state_;
};

}  // namespace loop::console
