#include "mqtt/client.h"

#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mqtt {

namespace {

constexpr int kKeepAlive = 30;  // seconds
constexpr std::chrono::milliseconds kTick{250};
constexpr std::chrono::seconds kLongestDelay{60};

std::string Reason(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

// An encrypted key would make libmosquitto ask on the terminal: a service has none to ask.
int NoKeyPassword(char*, int, int, void*) {
  return 0;
}

}  // namespace

Client::Client(const Options& options, const std::string& password, loop::EventLoop& loop, Log log)
    : o_(options), loop_(loop), descriptors_(loop.Descriptors()), log_(std::move(log)) {
  if (!descriptors_)
    throw std::invalid_argument("the MQTT client needs a loop that watches sockets");
  mosquitto_lib_init();
  m_ = mosquitto_new(o_.client_id.c_str(), true, this);
  if (!m_) {
    mosquitto_lib_cleanup();
    throw std::runtime_error(std::string("cannot make an MQTT client: ") + std::strerror(errno));
  }
  auto check = [this](int rc, const std::string& what) {
    if (rc == MOSQ_ERR_SUCCESS) return;
    mosquitto_destroy(m_);
    mosquitto_lib_cleanup();
    throw std::runtime_error(what + ": " + Reason(rc));
  };
  check(mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "MQTT 3.1.1");
  // A state goes out the moment it is confirmed, not after the broker's delayed ACK of the last.
  check(mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY");
  mosquitto_connect_callback_set(m_, Connected);
  mosquitto_disconnect_callback_set(m_, Disconnected);
  mosquitto_message_callback_set(m_, Received);
  std::string will = BridgeStatusTopic(o_);
  if (o_.forget.empty())  // a run that only clears topics has no status to leave behind
    check(mosquitto_will_set(m_, will.c_str(), static_cast<int>(std::strlen(OFFLINE)), OFFLINE, 1,
                             true),
          "the last will");
  if (!o_.username.empty())
    check(mosquitto_username_pw_set(m_, o_.username.c_str(),
                                    password.empty() ? nullptr : password.c_str()),
          "the credentials");
  if (o_.tls) {
    // The server's certificate and host name are always verified: with the CA file given, or
    // with the system's certificates.
    const char* cafile = o_.cafile.empty() ? nullptr : o_.cafile.c_str();
    const char* capath = cafile ? nullptr : "/etc/ssl/certs";
    check(mosquitto_tls_set(m_, cafile, capath, o_.cert.empty() ? nullptr : o_.cert.c_str(),
                            o_.key.empty() ? nullptr : o_.key.c_str(), NoKeyPassword),
          "the TLS files (" + (cafile ? o_.cafile : std::string(capath)) +
              (o_.cert.empty() ? "" : ", " + o_.cert + ", " + o_.key) + ")");
    check(mosquitto_tls_opts_set(m_, 1, "tlsv1.2", nullptr), "the TLS options");
    check(mosquitto_tls_insecure_set(m_, false), "host name verification");
  }
}

Client::~Client() {
  *alive_ = false;
  socket_watch_.reset();
  tick_.reset();
  retry_.reset();
  mosquitto_destroy(m_);
  mosquitto_lib_cleanup();
}

void Client::Start() {
  Attempt();
}

void Client::Attempt() {
  ++attempts_;
  log_("connecting to " + o_.host + ":" + std::to_string(o_.port) + " (attempt " +
       std::to_string(attempts_) + ")");
  // The library's warnings and errors say why a connection cannot be made (a TLS certificate
  // refused, say), so they are logged until the broker accepts it. Not after: the library formats
  // a debug line for every packet sent and received whenever a log callback is set, and that
  // was a third of the work of each command.
  mosquitto_log_callback_set(m_, Logged);
  errno = 0;
  int rc = mosquitto_connect(m_, o_.host.c_str(), o_.port, kKeepAlive);
  if (rc != MOSQ_ERR_SUCCESS) {
    Retry("cannot connect: " + Reason(rc));
    return;
  }
  socket_open_ = true;
  std::weak_ptr<bool> alive = alive_;
  socket_watch_ = descriptors_->WatchReadable(mosquitto_socket(m_), [this, alive] {
    if (!alive.expired()) Readable();
  });
  tick_ = loop_.Repeat(kTick, [this, alive] {
    if (alive.expired() || !socket_open_) return;
    int misc = mosquitto_loop_misc(m_);
    if (misc != MOSQ_ERR_SUCCESS) {
      Lost("connection lost: " + Reason(misc));
      return;
    }
    Flush();
  });
  Flush();
}

void Client::Readable() {
  int fd = mosquitto_socket(m_);
  // Everything that has come is read before the commands run, so the latest of a burst wins.
  for (int i = 0; i < 10000 && socket_open_; ++i) {
    int rc = mosquitto_loop_read(m_, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      Lost("connection lost: " + Reason(rc));
      return;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
  }
  Flush();
}

void Client::Flush() {
  if (!socket_open_ || !mosquitto_want_write(m_)) return;
  int rc = mosquitto_loop_write(m_, 1);
  if (rc != MOSQ_ERR_SUCCESS) Lost("connection lost: " + Reason(rc));
  // Whatever a full socket kept back goes at the next tick.
}

void Client::Lost(const std::string& why) {
  if (!socket_open_) return;
  socket_open_ = false;
  connected_ = false;
  socket_watch_.reset();
  tick_.reset();
  Retry(why);
}

void Client::Retry(const std::string& why) {
  connected_ = false;
  if (stopping_ || retry_) return;
  log_(why + "; next attempt in " + std::to_string(delay_.count()) + " s");
  std::weak_ptr<bool> alive = alive_;
  retry_ = loop_.Repeat(delay_, [this, alive] {
    if (alive.expired()) return;
    retry_.reset();
    Attempt();
  });
  delay_ = std::min(delay_ * 2, kLongestDelay);
}

void Client::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (!connected_) return;
  // QoS 0: everything the bridge publishes is published afresh after a reconnection, so an
  // acknowledgement would buy nothing; and a broker without TCP_NODELAY (mosquitto's default)
  // holds the next message to the bridge behind its PUBACK until the bridge's delayed ACK: up to
  // 40 ms on a command that follows a state closely.
  int rc = mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    log_("cannot publish on " + topic + ": " + Reason(rc));
    return;
  }
  if (!in_callback_) Flush();
}

void Client::Subscribe(const std::string& topic) {
  if (!connected_) return;
  // QoS 0: a command is worth nothing later, so none is stored or sent again.
  int rc = mosquitto_subscribe(m_, nullptr, topic.c_str(), 0);
  if (rc != MOSQ_ERR_SUCCESS) log_("cannot subscribe to " + topic + ": " + Reason(rc));
  if (!in_callback_) Flush();
}

void Client::Stop(std::chrono::milliseconds limit) {
  stopping_ = true;
  retry_.reset();
  if (!socket_open_) return;
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto drain = [&] {
    while (socket_open_ && mosquitto_want_write(m_) &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{mosquitto_socket(m_), POLLOUT, 0};
      if (poll(&p, 1, 50) < 0 && errno != EINTR) break;
      if (mosquitto_loop_write(m_, 1) != MOSQ_ERR_SUCCESS) break;
    }
  };
  drain();
  if (connected_) mosquitto_disconnect(m_);
  drain();
  socket_open_ = connected_ = false;
  socket_watch_.reset();
  tick_.reset();
}

void Client::Connected(mosquitto*, void* self, int rc) {
  auto* c = static_cast<Client*>(self);
  if (rc == 0) {
    mosquitto_log_callback_set(c->m_, nullptr);
    c->connected_ = true;
    c->attempts_ = 0;
    c->delay_ = std::chrono::seconds(1);
    c->log_("connected to " + c->o_.host + ":" + std::to_string(c->o_.port) + " as " +
            c->o_.client_id);
    std::weak_ptr<bool> alive = c->alive_;
    // Out of the library's callback: what is published there waits for the next write.
    c->loop_.Post([c, alive] {
      if (!alive.expired() && c->connected_ && c->OnOnline) c->OnOnline();
    });
    return;
  }
  // 4: bad user name or password; 5: not authorised.
  if (rc == 4 || rc == 5) {
    c->log_(std::string("the broker refused the credentials: ") + mosquitto_connack_string(rc));
    c->stopping_ = true;
    if (c->OnRefused) c->OnRefused();
    return;
  }
  c->Lost(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
}

void Client::Disconnected(mosquitto*, void* self, int rc) {
  auto* c = static_cast<Client*>(self);
  if (c->stopping_) return;
  c->Lost("connection lost: " + Reason(rc));
}

void Client::Received(mosquitto*, void* self, const mosquitto_message* message) {
  auto* c = static_cast<Client*>(self);
  if (!c->OnMessage) return;
  // Handed on at once, not queued: what a message leaves behind is at most one command per
  // module, however many messages (of whatever size) come. What it publishes is written once
  // the library's reading is done.
  std::string_view topic = message->topic ? message->topic : "";
  std::string_view payload(static_cast<const char*>(message->payload),
                           message->payload ? static_cast<std::size_t>(message->payloadlen) : 0);
  c->in_callback_ = true;
  c->OnMessage(topic, payload, message->retain);
  c->in_callback_ = false;
}

void Client::Logged(mosquitto*, void* self, int level, const char* text) {
  if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) || !text) return;
  static_cast<Client*>(self)->log_(std::string("MQTT: ") + text);
}

}  // namespace mqtt
