// When another program has ended its exchange with a module: inotify tells when a process closes
// a watched hidraw node (ql502ctl opens and closes it for each run). The bridge watches a node
// only from when it has taken the module until just before it closes the node itself, so its own
// opening and closing are never seen as another program's. Linux only; depends on loop/ (the
// loop's descriptor watching).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "loop/loop.h"

namespace mqtt {

class NodeCloses {
 public:
  // `closed` is called from the loop once per wake-up for each watched node that some process
  // closed, after all the wake-up's events are read; after lost events, for every node.
  NodeCloses(loop::EventLoop& loop, std::function<void(const std::string& path)> closed);
  ~NodeCloses();
  NodeCloses(const NodeCloses&) = delete;
  NodeCloses& operator=(const NodeCloses&) = delete;

  // Whether closes can be seen at all; `Why` says why not.
  bool Working() const { return fd_ >= 0; }
  const std::string& Why() const { return why_; }

  // Starts watching a node; false, with the system's reason in `why`, where it cannot.
  bool Watch(const std::string& path, std::string& why);
  // Stops watching it: closes that come after are not reported, nor those still queued.
  void Unwatch(const std::string& path);

 private:
  void Readable();

  int fd_ = -1;
  std::string why_;
  std::map<int, std::string> paths_;  // by watch descriptor
  std::function<void(const std::string&)> closed_;
  std::unique_ptr<loop::Watch> watch_;
};

}  // namespace mqtt
