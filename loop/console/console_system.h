// Inside the console loop: what each platform's file (console_posix.cpp, console_win32.cpp)
// gives the loop in console.cpp.
#pragma once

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
  // limit) or an interrupt comes; the interrupt's signal, 0 for none.
  int Wait(std::optional<Clock::duration> timeout);
  void CatchInterrupts();
  // The signal of an interrupt that came, without waiting; 0 for none.
  int Pending();
  // How many interrupts have come in all, taken by Pending or not.
  unsigned Signals() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace loop::console
