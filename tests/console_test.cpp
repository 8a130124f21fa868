// The console loop's interrupts as real signals bring them: raise() runs the handler before it
// returns, so every row is deterministic however close the signals come.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "loop/console/console.h"

namespace {

using loop::console::ConsoleLoop;
using Stop = ConsoleLoop::Stop;

void Raise(const std::vector<int>& signals) {
  for (int signal : signals) raise(signal);
}

std::vector<int> Times(int count, int signal) {
  return std::vector<int>(count, signal);
}

std::vector<int> Then(std::vector<int> first, const std::vector<int>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A readable pipe: a watch on it is delivered by the first wait, which the loop enters only when
// no interrupt is left to answer.
class Idle {
 public:
  Idle() {
    if (pipe(fds_) != 0) throw std::runtime_error("no pipe");
    char byte = 0;
    if (write(fds_[1], &byte, 1) != 1) throw std::runtime_error("no byte in the pipe");
  }
  ~Idle() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Idle(const Idle&) = delete;
  Idle& operator=(const Idle&) = delete;
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

struct Row {
  const char* name;
  std::vector<int> before;               // raised before the loop runs
  std::vector<std::vector<int>> during;  // raised during each reload, by its turn
  int reloads;
  int ends_by;  // the signal the run ends by; 0: it went idle (and the test ended it there)
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

class Serving : public ::testing::TestWithParam<Row> {};

TEST_P(Serving, HearsEverySignalAndEndsBeforeItReloads) {
  const Row& row = GetParam();
  ConsoleLoop console;
  console.CatchInterrupts();
  Idle idle;
  bool went_idle = false;
  auto watch = console.Descriptors()->WatchReadable(idle.fd(), [&] {
    went_idle = true;
    console.Quit();
  });
  // Only for a loop that never ends, so the test fails instead of hanging.
  auto guard = console.Repeat(std::chrono::seconds(30), [&] { console.Quit(); });
  int reloads = 0;
  Raise(row.before);
  Stop stop = console.Serve([&] {
    if (static_cast<std::size_t>(reloads) < row.during.size()) Raise(row.during[reloads]);
    ++reloads;
  });
  EXPECT_EQ(reloads, row.reloads);
  EXPECT_EQ(stop, row.ends_by ? Stop::Interrupted : Stop::Closed);
  EXPECT_EQ(went_idle, row.ends_by == 0);
  EXPECT_EQ(console.Interrupted(), row.ends_by);
}

const int HUP = SIGHUP, INT = SIGINT, TERM = SIGTERM;

INSTANTIATE_TEST_SUITE_P(
    Table, Serving,
    ::testing::Values(
        Row{"NothingComes", {}, {}, 0, 0}, Row{"AHangUpReloads", {HUP}, {}, 1, 0},
        Row{"ATerminationEnds", {TERM}, {}, 0, TERM},
        Row{"ATerminationRightBehindAHangUpEnds", {HUP, TERM}, {}, 0, TERM},
        Row{"AHangUpRightBehindATerminationEnds", {TERM, HUP}, {}, 0, TERM},
        Row{"OfTwoThatEndTheFirstEnds", {INT, TERM}, {}, 0, INT},
        Row{"OfTwoThatEndTheFirstEndsAfterAHangUp", {HUP, TERM, INT}, {}, 0, TERM},
        Row{"ManyHangUpsReloadOnce", Times(100, HUP), {}, 1, 0},
        Row{"ManyHangUpsThenATerminationEnd", Then(Times(100, HUP), {TERM}), {}, 0, TERM},
        Row{"AHangUpDuringTheReloadReloadsOnceMore", {HUP}, {{HUP}}, 2, 0},
        Row{"ManyHangUpsDuringTheReloadReloadOnceMore", {HUP}, {Times(100, HUP)}, 2, 0},
        Row{"HangUpsDuringEachReloadReloadEachOnceMore", {HUP}, {{HUP, HUP}, {HUP}}, 3, 0},
        Row{"ATerminationDuringTheReloadEndsAfterIt", {HUP}, {{TERM}}, 1, TERM},
        Row{"AHangUpAndATerminationDuringTheReloadEnd", {HUP}, {{HUP, TERM}}, 1, TERM}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that is not serving ends at any of them, and says the one that ends before SIGHUP.
TEST(ConsoleInterrupts, EndTheRunAndTheFirstThatEndsIsTheOneSaid) {
  struct Case {
    std::vector<int> raised;
    int said;
  };
  for (const Case& c : {Case{{HUP}, HUP}, Case{{HUP, TERM}, TERM}, Case{{TERM, HUP}, TERM},
                        Case{{INT, HUP, TERM}, INT}, Case{Times(1000, HUP), HUP}}) {
    ConsoleLoop console;
    console.CatchInterrupts();
    Raise(c.raised);
    EXPECT_TRUE(console.Stopping());
    EXPECT_EQ(console.RunUntil(std::nullopt), Stop::Interrupted);
    EXPECT_FALSE(console.Stopping());  // the run said it
    EXPECT_EQ(console.Interrupted(), c.said);
    // It stays said: a later run ends at once.
    EXPECT_EQ(console.RunUntil(std::nullopt), Stop::Interrupted);
    // Until the program catches them afresh: then none is left.
    console.CatchInterrupts();
    EXPECT_EQ(console.Interrupted(), 0);
    EXPECT_EQ(console.RunUntil(ConsoleLoop::Clock::now()), Stop::Deadline);
  }
}

// A Quit that comes during a reload (the broker refusing the new credentials) ends the run.
TEST(ConsoleInterrupts, AQuitDuringAReloadEndsTheRun) {
  ConsoleLoop console;
  console.CatchInterrupts();
  // Only for a loop that never ends, so the test fails instead of hanging.
  auto guard = console.Repeat(std::chrono::seconds(30), [&] { console.Interrupt(); });
  raise(SIGHUP);
  int reloads = 0;
  EXPECT_EQ(console.Serve([&] {
    ++reloads;
    console.Quit();
  }),
            Stop::Closed);
  EXPECT_EQ(reloads, 1);
}

}  // namespace
