// The console loop, for the programs without windows (ql502ctl, ql502-mqtt): it waits for what the
// layers above watch: descriptors, with poll, on POSIX systems (console_posix.cpp); on Windows
// the thread's window messages, since the HID layer's device notices come to a message-only
// window of its own (console_win32.cpp). Ctrl+C, SIGTERM and SIGHUP end a wait instead of the
// process, so the program can finish what it is doing and close the device, then die of the
// signal itself (DieOf); a service may take SIGHUP as a reload instead (Serve). Every signal that
// comes is heard, however close behind another. Depends on loop/ and the system's API.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "loop/loop.h"

namespace loop::console {

enum class Stream { Output, Error };

// The interrupts, as POSIX numbers them (on Windows too, whose console events stand for them).
inline constexpr int kHangUp = 1, kInterrupt = 2, kTerminate = 15;

// Writes one line of UTF-8 text: through the console's wide API where the stream is a Windows
// console, as UTF-8 bytes everywhere else. False when the line could not be written.
bool WriteLine(Stream stream, std::string_view text);

// Ends the process as the signal's default action would, so that its parent sees it die of the
// signal (a shell stops a loop only then); on Windows, which has no such death, exits with
// 128 + signal, the code a POSIX shell would show.
[[noreturn]] void DieOf(int signal);

class ConsoleLoop : public EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Stop { Closed, Deadline, Interrupted };

  ConsoleLoop();
  ~ConsoleLoop() override;
  ConsoleLoop(const ConsoleLoop&) = delete;
  ConsoleLoop& operator=(const ConsoleLoop&) = delete;

  void Post(std::function<void()> message) override;
  // poll on POSIX systems; none on Windows.
  DescriptorWatcher* Descriptors() override;
  std::unique_ptr<Watch> Repeat(std::chrono::milliseconds period,
                                std::function<void()> tick) override;

  // Delivers what is posted now and what that posts, without waiting.
  void ProcessMessages();
  // Delivers a command of the program's own at once, as the operator's would arrive: an
  // interrupt that came before it does not stop it.
  void DeliverCommand(const std::function<void()>& command);
  // Runs the loop until Quit, the deadline (none: no limit) or an interrupt.
  Stop RunUntil(std::optional<Clock::time_point> deadline);
  // Runs the loop until Quit or an interrupt other than SIGHUP. Each SIGHUP calls `reload`
  // instead, once for all that came before the call began, and once more after it for any that
  // comes while it runs; an interrupt that ends comes first, so SIGTERM right behind a SIGHUP
  // ends the run without a reload. On Windows, where SIGHUP stands for the console's closing, it
  // ends the run as the others do.
  Stop Serve(const std::function<void()>& reload);
  // Ends the run under way once what is due now has been delivered: RunUntil returns Closed.
  void Quit() { closed_ = true; }

  // From now on SIGINT, SIGTERM and SIGHUP (on Windows Ctrl+C and Ctrl+Break as SIGINT, closing
  // the console, logging off and shutting down as SIGHUP) end the current wait, and every later
  // one, instead of the process. A signal that was ignored when the program started stays
  // ignored (nohup). An earlier interrupt is forgotten.
  void CatchInterrupts();
  // The signal that interrupted, as POSIX numbers it; 0 while none has come. Of the signals that
  // came, the first of SIGINT and SIGTERM, else SIGHUP.
  int Interrupted();
  // A signal has come since the program last looked (a wait, Interrupted, CatchInterrupts) or
  // delivered a command: the command in flight stops after the transfer under way, which is
  // never cut short (the kernel ends one that hangs). The next command runs.
  bool Stopping() const override;
  // Ends the current wait and every later one, as an interrupt does, from the program itself.
  void Interrupt() { stopped_ = true; }

 private:
  class System;  // the platform's waiting and interrupts
  struct Timer {
    std::chrono::milliseconds period;
    Clock::time_point next;
    std::function<void()> tick;
  };

  void Drain();
  // RunUntil without forgetting a Quit that came before.
  Stop Run(std::optional<Clock::time_point> deadline);
  // Ticks the timers that are due; the time until the next one is due, if any.
  std::optional<Clock::duration> Tick();

  std::unique_ptr<System> system_;
  std::deque<std::function<void()>> posted_;
  std::map<int, std::shared_ptr<Timer>> timers_;  // shared: a tick may end its own timer
  int next_timer_ = 0;
  bool closed_ = false;
  unsigned seen_signals_ = 0;  // how many interrupts had come when the program last looked
  bool stopped_ = false;
};

}  // namespace loop::console
