// POSIX: poll on the watched descriptors and on a pipe that the signal handler writes to.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "loop/console/console_system.h"

namespace loop::console {

namespace {

static_assert(kHangUp == SIGHUP && kInterrupt == SIGINT && kTerminate == SIGTERM);

// For the signal handler, which may run on any thread: the catching loop's record, and the write
// end of its pipe, which wakes its poll.
std::atomic<Arrivals*> interrupts{nullptr};
std::atomic<int> interrupt_fd{-1};
static_assert(std::atomic<Arrivals*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void OnSignal(int signal) {
  Arrivals* record = interrupts.load();
  int fd = interrupt_fd.load();
  if (!record || fd < 0) return;
  // Recorded before the byte is written: a loop that has read the pipe empty sees it.
  record->Record(signal);
  int saved = errno;
  char byte = 0;
  ssize_t ignored = write(fd, &byte, 1);  // a full pipe wakes the poll already
  (void)ignored;
  errno = saved;
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

}  // namespace

bool WriteLine(Stream stream, std::string_view text) {
  return WriteBytes(stream, text);
}

void DieOf(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);  // a signal whose default is not to end the process
}

struct ConsoleLoop::System::State {
  struct Entry {
    int fd;
    std::shared_ptr<std::function<void()>> ready;  // shared: it may end its own watch
  };
  // What the loop's users watch, waited on with poll.
  struct Watcher final : DescriptorWatcher {
    explicit Watcher(State& owner) : state(owner) {}
    std::unique_ptr<Watch> WatchReadable(int fd, std::function<void()> ready) override;
    State& state;
  };
  explicit State(ConsoleLoop& owner) : loop(owner), watcher(*this) {}
  ConsoleLoop& loop;
  Watcher watcher;
  int pipe[2] = {-1, -1};
  bool catching = false;
  struct sigaction saved[std::size(kSignals)] = {};
  std::map<int, Entry> watches;
  int next = 0;
};

const bool ConsoleLoop::System::kHangUpReloads = true;

ConsoleLoop::System::System(ConsoleLoop& loop) : state_(new State(loop)) {
  if (::pipe(state_->pipe) != 0) throw std::runtime_error("no pipe for the interrupts");
  for (int fd : state_->pipe) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

ConsoleLoop::System::~System() {
  if (state_->catching) {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &state_->saved[i], nullptr);
    interrupt_fd = -1;
    interrupts = nullptr;
  }
  close(state_->pipe[0]);
  close(state_->pipe[1]);
}

std::unique_ptr<Watch> ConsoleLoop::System::State::Watcher::WatchReadable(
    int fd, std::function<void()> ready) {
  int id = state.next++;
  state.watches[id] = {fd, std::make_shared<std::function<void()>>(std::move(ready))};
  return std::make_unique<Ending>([&watches = state.watches, id] { watches.erase(id); });
}

DescriptorWatcher* ConsoleLoop::System::Descriptors() {
  return &state_->watcher;
}

void ConsoleLoop::System::Wait(std::optional<Clock::duration> timeout) {
  std::vector<pollfd> fds{{state_->pipe[0], POLLIN, 0}};
  std::vector<int> ids;
  for (const auto& [id, entry] : state_->watches) {
    fds.push_back({entry.fd, POLLIN, 0});
    ids.push_back(id);
  }
  int ms = -1;
  if (timeout) {  // rounded up: a wait never ends before its time
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(*timeout).count();
    ms = static_cast<int>(std::min<long long>((us + 999) / 1000, 1 << 30));
  }
  int n = poll(fds.data(), fds.size(), ms);
  if (n <= 0) return;  // the time is up, or a signal came (recorded, and its byte in the pipe)
  if (fds[0].revents) {
    // Read empty, however many came: what they were is in the record, each kind once.
    char bytes[64];
    while (read(state_->pipe[0], bytes, sizeof bytes) > 0) {
    }
    return;
  }
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    auto it = state_->watches.find(ids[i - 1]);
    if (it == state_->watches.end()) continue;  // ended by an earlier callback
    std::shared_ptr<std::function<void()>> ready = it->second.ready;
    state_->loop.Deliver(*ready);
  }
}

void ConsoleLoop::System::CatchInterrupts() {
  if (state_->catching) return;
  state_->catching = true;
  interrupts = &interrupts_;
  interrupt_fd = state_->pipe[1];
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action = {};
    sigaction(kSignals[i], nullptr, &state_->saved[i]);
    // A signal ignored from the start (nohup) stays ignored.
    if (kSignals[i] != SIGPIPE && state_->saved[i].sa_handler == SIG_IGN) continue;
    // A closed standard output makes writes fail instead of ending the process.
    action.sa_handler = kSignals[i] == SIGPIPE ? SIG_IGN : OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(kSignals[i], &action, nullptr);
  }
}

}  // namespace loop::console
