// The console loop's interrupts on Windows, as the console's control handler brings them: Ctrl+C
// sent to this process's own console, each heard by the wait it comes in.
#include <windows.h>

#include <gtest/gtest.h>

#include "loop/console/console.h"

namespace {

using loop::console::ConsoleLoop;
using Stop = ConsoleLoop::Stop;

// A console of the process's own, so that Ctrl+C reaches this process and no other.
class Console : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
  }

  // Ctrl+C, as the keyboard sends it to the console's processes.
  static void Press() { ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError(); }

  // A generous deadline: the control handler runs on a thread of its own, soon.
  static ConsoleLoop::Clock::time_point Deadline() {
    return ConsoleLoop::Clock::now() + std::chrono::seconds(30);
  }
};

TEST_F(Console, EachCtrlCEndsTheWaitItComesInAndIsNotLeftOverForTheNext) {
  ConsoleLoop console;
  console.CatchInterrupts();
  for (int round = 0; round < 3; ++round) {
    Press();
    EXPECT_EQ(console.RunUntil(Deadline()), Stop::Interrupted) << round;
    EXPECT_EQ(console.Interrupted(), loop::console::kInterrupt) << round;
    console.CatchInterrupts();
    EXPECT_EQ(console.Interrupted(), 0) << round;
    EXPECT_EQ(console.RunUntil(ConsoleLoop::Clock::now()), Stop::Deadline) << round;
  }
}

TEST_F(Console, TwoCtrlCsBackToBackEndTheWaitAndAServeWithoutAReload) {
  ConsoleLoop console;
  console.CatchInterrupts();
  auto guard = console.Repeat(std::chrono::seconds(30), [&] { console.Quit(); });
  Press();
  Press();
  int reloads = 0;
  EXPECT_EQ(console.Serve([&] { ++reloads; }), Stop::Interrupted);
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(console.Interrupted(), loop::console::kInterrupt);
}

}  // namespace
