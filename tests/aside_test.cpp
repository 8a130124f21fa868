// A call handed to a kept worker and back (loop::Aside): whether the worker and the waiter poll
// for the hand-over or sleep through it, every call runs once and its end is seen in time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "loop/loop.h"

namespace {

using namespace std::chrono_literals;

// Brief calls and calls longer than the polling, with pauses between them around the polling
// time, so that the workers go from polling for the next call to sleeping for it and back, and
// a call comes just as a worker gives up polling: it must still be taken.
TEST(Aside, EveryCallRunsOnceAndItsEndIsSeenWhetherTheHandOverPollsOrSleeps) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 300; ++i) {
    const auto length = i % 30 == 29 ? loop::Aside::kPolling + 200us : 0us;
    const auto pause = loop::Aside::kPolling - 100us + (i % 7) * 30us;
    auto aside = loop::Aside::Start([&ran, length] {
      std::this_thread::sleep_for(length);
      ran.fetch_add(1);
    });
    ASSERT_TRUE(aside->WaitFor(5s)) << "call " << i << " not taken, or its end not seen";
    ASSERT_EQ(ran.load(), i + 1);
    if (i % 3 == 0) std::this_thread::sleep_for(pause);
  }
}

// A waiter's time bounds its polling too: it gives up on a call that goes on, and sees the end
// once the call has ended.
TEST(Aside, AWaiterGivesUpAtItsTimeAndSeesTheEndLater) {
  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  auto aside = loop::Aside::Start([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return go; });
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(aside->WaitFor(loop::Aside::kPolling / 2));
  EXPECT_FALSE(aside->WaitFor(loop::Aside::kPolling * 2));
  EXPECT_GE(std::chrono::steady_clock::now() - start, loop::Aside::kPolling * 5 / 2);
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  changed.notify_all();
  EXPECT_TRUE(aside->WaitFor(5s));
  EXPECT_TRUE(aside->Done());
}

}  // namespace
