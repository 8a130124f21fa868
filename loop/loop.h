// loop/: the event loop seam, what the class-library layer (forms/), the HID layer (hid/) and the
// bridge (mqtt/) need of a platform's message loop: posts and idle posts, timers, descriptor
// watches, and Await for a call that runs beside the loop. Here too is what the loop's backends
// share: the console loop of the programs without windows (console/). Standard C++ only (but
// for the workers asking Linux how many processors may run them); the seam depends on no other
// project folder, the console loop on os/ alone (the Windows console's UTF-16).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace loop {

class Watch {  // a subscription of the event loop; ends when destroyed, never copied
 public:
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  virtual ~Watch() = default;
};

// Watching descriptors until they are readable: only the loops of platforms that have
// descriptors offer it (the POSIX loops, and the tests' headless loop).
class DescriptorWatcher {
 public:
  virtual std::unique_ptr<Watch> WatchReadable(int fd, std::function<void()> ready) = 0;

 protected:
  ~DescriptorWatcher() = default;
};

// A call that runs on a thread of its own while a loop waits for it (see EventLoop::Await). The
// worker and the loop share it; the worker may outlive the loop's wait.
class Aside {
 public:
  // Starts `work` on a thread kept for such calls: an idle one, or a new one where none is idle
  // (a call that hangs keeps its thread to itself).
  static std::shared_ptr<Aside> Start(std::function<void()> work);
  // Waits at most `time` for `work` to end; true when it has. A loop waits `kBriefly` before it
  // goes on with its messages: a transfer that answers as a module does ends within it, and the
  // loop is never woken for it; a third of a frame at 60 Hz, it never shows on the screen.
  static constexpr std::chrono::microseconds kBriefly{5000};
  // While the calls end within this time, and where more than one processor may run the
  // program, a waiter first polls for the end this long, and a worker whose call has ended
  // polls as long for the next call, before they sleep: waking a thread that sleeps costs each
  // hand-over more than polling for a transfer's time does. Where one processor runs it, nobody
  // polls: a poller would only keep the worker from running.
  static constexpr std::chrono::microseconds kPolling{1000};
  bool WaitFor(std::chrono::microseconds time) const;
  // `wake` is called on the worker's thread once `work` has ended, unless Forget comes first; it
  // must be quick and must not throw. False, and no call, when `work` has ended already.
  bool OnEnd(std::function<void()> wake);
  bool Done() const;
  // No `wake` once this has returned; `work` goes on to its end by itself.
  void Forget();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::atomic<bool> done_{false};  // set under mutex_, polled without it
  std::function<void()> wake_;
};

// The message loop as the layers above it use it. Every message, click and notice it delivers
// goes through Deliver, so an exception leaving a handler is shown and the loop goes on.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual void Post(std::function<void()> message) = 0;
  // Delivers the message once what is queued now has been handled and the windows have painted
  // what it changed: for work that must not delay what the user sees. A loop that paints
  // nothing of its own delivers it as Post does.
  virtual void PostIdle(std::function<void()> message) { Post(std::move(message)); }
  virtual std::unique_ptr<Watch> Repeat(std::chrono::milliseconds period,
                                        std::function<void()> tick) = 0;
  // The loop's descriptor watching where the platform has descriptors; none elsewhere (Windows:
  // the device notices come as window messages).
  virtual DescriptorWatcher* Descriptors() { return nullptr; }

  // Whether the program has been told to end (its window closed, an interrupt): a wait for a
  // module's lock gives up, and a command stops after the transfer in flight.
  virtual bool Stopping() const { return false; }

  // Runs `work`, a call that may block for long (a transfer to a module that does not answer),
  // without freezing the program. A backend with windows runs it on a thread of its own and
  // meanwhile keeps painting, moving and closing the window; every message, click and notice
  // that comes meanwhile is held and delivered, in order, once the delivery under way has ended,
  // so no handler ever runs in the middle of another. Other backends run `work` here. False when
  // the program was told to end before `work` ended: `work` is then left to end by itself on its
  // thread, so it must own whatever it touches, and must not throw.
  virtual bool Await(std::function<void()> work) {
    work();
    return true;
  }

  void Deliver(const std::function<void()>& message) const;
  void SetExceptionHandler(std::function<void()> handler) { on_exception_ = std::move(handler); }

 protected:
  // While one lives, what the loop delivers is held for later (a backend's Await makes one).
  class Holding {
   public:
    explicit Holding(const EventLoop& loop) : loop_(loop) { ++loop_.holding_; }
    ~Holding() { --loop_.holding_; }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

   private:
    const EventLoop& loop_;
  };

 private:
  void Run(const std::function<void()>& message) const;

  std::function<void()> on_exception_;  // called inside the catch block
  mutable int holding_ = 0;
  mutable int delivering_ = 0;
  mutable std::deque<std::function<void()>> held_;
};

}  // namespace loop
