// The broker connection over libmosquitto, in the program's own event loop: the socket is
// watched there, a tick keeps the connection alive, and a lost or refused connection is tried
// again after 1 s, then twice as long each time up to 60 s. Depends on loop/ (the loop) and
// libmosquitto.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "loop/loop.h"
#include "mqtt/bridge.h"
#include "mqtt/options.h"

struct mosquitto;
struct mosquitto_message;

namespace mqtt {

class Client : public Broker {
 public:
  // Throws std::runtime_error with a message when the TLS files or options cannot be used.
  Client(const Options& options, const std::string& password, loop::EventLoop& loop, Log log);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Publish(const std::string& topic, const std::string& payload, bool retain) override;
  void Subscribe(const std::string& topic) override;
  bool Connected() const override { return connected_; }

  // The first attempt, from the loop.
  void Start();
  // Sends what is queued and disconnects, waiting at most `limit` for the socket.
  void Stop(std::chrono::milliseconds limit);

  std::function<void()> OnOnline;
  std::function<void(std::string_view topic, std::string_view payload, bool retained)> OnMessage;
  // The broker refused the credentials: the program cannot go on.
  std::function<void()> OnRefused;

  std::chrono::seconds NextDelay() const { return delay_; }

 private:
  static void Connected(mosquitto*, void* self, int rc);
  static void Disconnected(mosquitto*, void* self, int rc);
  static void Received(mosquitto*, void* self, const mosquitto_message* message);
  static void Logged(mosquitto*, void* self, int level, const char* text);

  void Attempt();
  void Lost(const std::string& why);
  void Retry(const std::string& why);
  void Flush();
  void Readable();

  const Options& o_;
  loop::EventLoop& loop_;
  loop::DescriptorWatcher* descriptors_;  // the loop's: the broker's socket is watched there
  Log log_;
  mosquitto* m_ = nullptr;
  bool connected_ = false;  // the broker has accepted the connection
  bool socket_open_ = false;
  bool stopping_ = false;
  bool in_callback_ = false;  // inside the library's message callback: no writing from there
  int attempts_ = 0;
  std::chrono::seconds delay_{1};
  std::unique_ptr<loop::Watch> socket_watch_, tick_, retry_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mqtt
