// The bridge's lanes for tests over the fake module (tests/mqtt_test.cpp, taking_test.cpp).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "hid/hid.h"
#include "loop/loop.h"
#include "mqtt/lanes.h"

// Lanes for the bridge over the fake: each job runs from the headless loop, so that a test sees
// what the program does in a fixed order. A lane that is held keeps its jobs, as the thread of a
// module that hangs keeps them; released, it runs them.
class LoopLanes : public mqtt::Lanes {
 public:
  LoopLanes(loop::EventLoop& loop, hid::DeviceSystem& system) : loop_(loop), system_(system) {}

  std::unique_ptr<mqtt::Lane> Open(const hid::DeviceInfo& info) override {
    auto track = std::make_shared<Track>(loop_, system_, info);
    tracks_[info.path] = track;
    return std::make_unique<Lane>(track);
  }
  void Hold(const std::string& path) { tracks_.at(path).lock()->held = true; }
  void Release(const std::string& path) {
    auto track = tracks_.at(path).lock();
    track->held = false;
    Track::Next(track);
  }
  // Jobs handed to the lane of this node and not yet run.
  std::size_t Waiting(const std::string& path) const {
    auto track = tracks_.at(path).lock();
    return track ? track->jobs.size() : 0;
  }

 private:
  struct Track {
    Track(loop::EventLoop& l, hid::DeviceSystem& system, const hid::DeviceInfo& info)
        : loop(l), line(system, info) {}
    // Runs the first job from the loop, then its callback from the loop, then the next job.
    static void Next(const std::shared_ptr<Track>& t) {
      if (t->running || t->held || t->dropped || t->jobs.empty()) return;
      t->running = true;
      t->loop.Post([t] {
        if (t->dropped || t->held) {
          t->running = false;
          return;
        }
        auto [job, done] = std::move(t->jobs.front());
        t->jobs.pop_front();
        job(t->line);
        t->loop.Post([t, done = std::move(done)] {
          t->running = false;
          if (t->dropped) return;
          done();
          Next(t);
        });
      });
    }
    loop::EventLoop& loop;
    mqtt::Line line;
    std::deque<std::pair<std::function<void(mqtt::Line&)>, std::function<void()>>> jobs;
    bool held = false, running = false, dropped = false;
  };
  class Lane : public mqtt::Lane {
   public:
    explicit Lane(std::shared_ptr<Track> track) : track_(std::move(track)) {}
    ~Lane() override {
      track_->dropped = true;
      track_->jobs.clear();
      track_->line.End();
    }
    void Run(std::function<void(mqtt::Line&)> job, std::function<void()> done) override {
      track_->jobs.emplace_back(std::move(job), std::move(done));
      Track::Next(track_);
    }

   private:
    std::shared_ptr<Track> track_;
  };

  loop::EventLoop& loop_;
  hid::DeviceSystem& system_;
  std::map<std::string, std::weak_ptr<Track>> tracks_;
};
