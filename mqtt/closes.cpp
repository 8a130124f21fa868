#include "mqtt/closes.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace mqtt {

NodeCloses::NodeCloses(loop::EventLoop& loop, std::function<void(const std::string&)> closed)
    : closed_(std::move(closed)) {
  loop::DescriptorWatcher* descriptors = loop.Descriptors();
  if (!descriptors) {
    why_ = "the event loop watches no descriptors";
    return;
  }
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    why_ = std::string("inotify: ") + std::strerror(errno);
    return;
  }
  watch_ = descriptors->WatchReadable(fd_, [this] { Readable(); });
}

NodeCloses::~NodeCloses() {
  watch_.reset();
  if (fd_ >= 0) close(fd_);
}

bool NodeCloses::Watch(const std::string& path, std::string& why) {
  if (fd_ < 0) {
    why = why_;
    return false;
  }
  int wd = inotify_add_watch(fd_, path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
  if (wd < 0) {
    why = std::strerror(errno);
    return false;
  }
  paths_[wd] = path;
  return true;
}

void NodeCloses::Unwatch(const std::string& path) {
  for (auto it = paths_.begin(); it != paths_.end(); ++it) {
    if (it->second != path) continue;
    // Fails only where the node has gone already, which ended the watch.
    inotify_rm_watch(fd_, it->first);
    paths_.erase(it);
    return;
  }
}

void NodeCloses::Readable() {
  std::set<std::string> closed;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN: all is read
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        // Events were lost: any node may have been closed.
        for (const auto& [wd, path] : paths_) closed.insert(path);
        continue;
      }
      auto it = paths_.find(e->wd);
      if (it == paths_.end()) continue;  // unwatched meanwhile
      if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) closed.insert(it->second);
      if (e->mask & IN_IGNORED) paths_.erase(it);  // the node is gone
    }
  }
  for (const std::string& path : closed) {
    // One may have been unwatched by the call for another.
    bool watched = false;
    for (const auto& [wd, p] : paths_) watched = watched || p == path;
    if (watched) closed_(path);
  }
}

}  // namespace mqtt
