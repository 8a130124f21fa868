// The broker connection over libmosquitto (MQTT 5), in the program's own event loop: the socket
// is watched there, a tick keeps the connection alive, and a lost or refused connection is tried
// again after 1 s, then twice as long each time up to 60 s; only a connection that has lasted
// STEADY starts the delay from 1 s again. Depends on loop/ (the loop), libmosquitto and OpenSSL
// (the TLS files are loaded once up front, so that a file it cannot use is a configuration fault).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "loop/loop.h"
#include "mqtt/bridge.h"
#include "mqtt/options.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace mqtt {

// How long the broker has to accept a connection (CONNACK) before the attempt counts as failed.
inline constexpr std::chrono::seconds ANSWER_WAIT{10};
// How long a connection must last before a lost one is tried again after 1 s.
inline constexpr std::chrono::seconds STEADY{120};
// The largest packet the broker may send the bridge: its commands are a few bytes, a discovery
// document a few hundred; the broker drops a message that would not fit.
inline constexpr std::uint32_t MAX_PACKET = 64 * 1024;

// Why the TLS library cannot use the CA file, certificate or key of these options, with its own
// reason; none when it can (or no TLS is asked for).
std::optional<std::string> TlsFilesFault(const Options& options);

class Client : public Broker {
 public:
  // The bridge's connection has a last will and is tried again for ever; a command's (ql502ctl
  // --broker) has neither: a connection that cannot be made or is lost is its end (OnFailed).
  enum class Role { Bridge, Command };

  // Throws std::runtime_error with a message when the TLS files or options cannot be used.
  Client(const Options& options, const std::string& password, loop::EventLoop& loop, Log log,
         Role role = Role::Bridge);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Publish(const std::string& topic, const std::string& payload, bool retain) override;
  void Publish(const std::string& topic, const std::string& payload, const V5Reply& with) override;
  void Subscribe(const std::string& topic) override;
  bool Connected() const override { return connected_; }

  // The first attempt, from the loop.
  void Start();
  // Sends what is queued and disconnects, waiting at most `limit` for the socket.
  void Stop(std::chrono::milliseconds limit);

  // MQTT 5 unless the broker refused it (then 3.1.1).
  bool V5() const { return v5_; }

  std::function<void()> OnOnline;
  // `properties`: the message's Response Topic and Correlation Data where it had either.
  std::function<void(std::string_view topic, std::string_view payload, bool retained,
                     const V5Reply* properties)>
      OnMessage;
  // The broker refused the credentials: the program cannot go on.
  std::function<void()> OnRefused;
  // Role::Command: the connection could not be made, or was lost.
  std::function<void(const std::string& why)> OnFailed;

  std::chrono::seconds NextDelay() const { return delay_; }

 private:
  static void Connected(mosquitto*, void* self, int rc);
  static void Disconnected(mosquitto*, void* self, int rc);
  static void Received(mosquitto*, void* self, const mosquitto_message* message,
                       const mqtt5__property* properties);
  static void Logged(mosquitto*, void* self, int level, const char* text);

  void Attempt();
  void Lost(const std::string& why);
  void Retry(const std::string& why);
  void Flush();
  void Readable();
  // The connection was closed because another client connected with the same client ID.
  void TakenOver();
  // A retained status of this bridge's topic that this run did not publish.
  void OwnStatus(const mqtt5__property* properties);

  const Options& o_;
  const Role role_;
  bool v5_ = true;
  bool at_once_ = false;  // the next attempt without a delay: the protocol changed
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
  std::string status_topic_;
  // Marks what this run publishes on its status topic (and its last will): a status that does
  // not carry it was published by another client with the same client ID.
  std::string run_;
  mqtt5__property* run_property_ = nullptr;
  mqtt5__property* connect_properties_ = nullptr;
  bool lost_once_ = false;        // a connection of this run was lost: a foreign status after it is
                                  // another client's, not an earlier run's
  bool taken_over_said_ = false;  // until a connection lasts STEADY again
  std::unique_ptr<loop::Watch> socket_watch_, tick_, retry_, answer_, steady_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mqtt
