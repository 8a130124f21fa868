#include "mqtt/client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace mqtt {

namespace {

constexpr int kKeepAlive = 30;  // seconds
constexpr std::chrono::milliseconds kTick{250};
constexpr std::chrono::seconds kLongestDelay{60};
// The user property that marks what one run of the bridge publishes on its status topic.
constexpr char kRunProperty[] = "ql502-mqtt-run";

// What a library error code, or a reason code from the broker's DISCONNECT, says.
std::string Reason(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  if (rc == MOSQ_ERR_CONN_LOST) return "the broker closed it";
  if (rc == MOSQ_ERR_KEEPALIVE)
    return "no answer from the broker within " + std::to_string(kKeepAlive) + " s";
  if (rc >= 128) return std::string("the broker ended it: ") + mosquitto_reason_string(rc);
  return mosquitto_strerror(rc);
}

// An encrypted key would make libmosquitto ask on the terminal: a service has none to ask.
int NoKeyPassword(char*, int, int, void*) {
  return 0;
}

// OpenSSL's reasons for the last failure, the first cause first, its queue emptied.
std::string TlsReason() {
  std::string reasons;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!reason || reasons.find(reason) != std::string::npos) continue;
    reasons += (reasons.empty() ? "" : ", ") + std::string(reason);
  }
  return reasons.empty() ? "the TLS library cannot use it" : reasons;
}

// Different in every run, so that a status this run did not publish can be told apart.
std::string RunMark() {
  std::random_device random;
  return std::to_string(getpid()) + "-" + std::to_string(random()) + std::to_string(random());
}

}  // namespace

std::optional<std::string> TlsFilesFault(const Options& o) {
  if (!o.tls) return std::nullopt;
  // Loaded as libmosquitto loads them at each connection, where a fault would look like a
  // refused connection and be tried again for ever.
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return "the TLS library: " + TlsReason();
  if (!o.cafile.empty() && SSL_CTX_load_verify_file(ctx.get(), o.cafile.c_str()) != 1)
    return o.cafile + ": not a CA certificate file the TLS library can use (" + TlsReason() + ")";
  if (o.cert.empty()) return std::nullopt;
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.cert.c_str()) != 1)
    return o.cert + ": not a certificate file the TLS library can use (" + TlsReason() + ")";
  SSL_CTX_set_default_passwd_cb(ctx.get(), NoKeyPassword);
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), o.key.c_str(), SSL_FILETYPE_PEM) != 1)
    return o.key + ": not a key the TLS library can use without a pass phrase (" + TlsReason() +
           ")";
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return o.key + ": not the key of " + o.cert + " (" + TlsReason() + ")";
  return std::nullopt;
}

Client::Client(const Options& options, const std::string& password, loop::EventLoop& loop, Log log,
               Role role)
    : o_(options),
      role_(role),
      loop_(loop),
      descriptors_(loop.Descriptors()),
      log_(std::move(log)),
      status_topic_(BridgeStatusTopic(options)),
      run_(RunMark()) {
  if (!descriptors_)
    throw std::invalid_argument("the MQTT client needs a loop that watches sockets");
  if (std::optional<std::string> fault = TlsFilesFault(o_)) throw std::runtime_error(*fault);
  mosquitto_lib_init();
  m_ = mosquitto_new(o_.client_id.c_str(), true, this);
  if (!m_) {
    mosquitto_lib_cleanup();
    throw std::runtime_error(std::string("cannot make an MQTT client: ") + std::strerror(errno));
  }
  auto check = [this](int rc, const std::string& what) {
    if (rc == MOSQ_ERR_SUCCESS) return;
    mosquitto_property_free_all(&run_property_);
    mosquitto_property_free_all(&connect_properties_);
    mosquitto_destroy(m_);
    mosquitto_lib_cleanup();
    throw std::runtime_error(what + ": " + Reason(rc));
  };
  // MQTT 5: the broker is told the largest packet the bridge takes, a status can carry the mark
  // of the run that published it, and a request its Response Topic and Correlation Data.
  check(mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5), "MQTT 5");
  // A state goes out the moment it is confirmed, not after the broker's delayed ACK of the last.
  check(mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY");
  check(
      mosquitto_property_add_int32(&connect_properties_, MQTT_PROP_MAXIMUM_PACKET_SIZE, MAX_PACKET),
      "the largest packet");
  check(mosquitto_property_add_string_pair(&run_property_, MQTT_PROP_USER_PROPERTY, kRunProperty,
                                           run_.c_str()),
        "the run's mark");
  mosquitto_connect_callback_set(m_, Connected);
  mosquitto_disconnect_callback_set(m_, Disconnected);
  mosquitto_message_v5_callback_set(m_, Received);
  // A run that only clears topics, and a command's, have no status to leave behind.
  if (role_ == Role::Bridge && o_.forget.empty()) {
    mosquitto_property* will_properties = nullptr;
    check(mosquitto_property_add_string_pair(&will_properties, MQTT_PROP_USER_PROPERTY,
                                             kRunProperty, run_.c_str()),
          "the run's mark");
    int will =
        mosquitto_will_set_v5(m_, status_topic_.c_str(), static_cast<int>(std::strlen(OFFLINE)),
                              OFFLINE, 1, true, will_properties);
    if (will != MOSQ_ERR_SUCCESS)
      mosquitto_property_free_all(&will_properties);  // else the library's
    check(will, "the last will");
  }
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
  answer_.reset();
  steady_.reset();
  mosquitto_destroy(m_);
  mosquitto_property_free_all(&run_property_);
  mosquitto_property_free_all(&connect_properties_);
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
  // A 3.1.1 connection carries no properties: the library refuses them.
  int rc = mosquitto_connect_bind_v5(m_, o_.host.c_str(), o_.port, kKeepAlive, nullptr,
                                     v5_ ? connect_properties_ : nullptr);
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
  // A server that takes the connection and never answers is no broker to wait on.
  answer_ = loop_.Repeat(ANSWER_WAIT, [this, alive] {
    if (alive.expired() || connected_) return;
    answer_.reset();
    Lost("no answer from the broker within " + std::to_string(ANSWER_WAIT.count()) + " s");
    mosquitto_disconnect(m_);  // closes the socket; the next attempt makes a new one
    mosquitto_loop_write(m_, 1);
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
  // What came is acknowledged at once, not after the kernel's delayed ACK: a broker that sends
  // without TCP_NODELAY (mosquitto's default) holds its next message until then. The kernel
  // leaves quick-ACK mode by itself, so it is asked for after every read.
  if (socket_open_) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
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
  if (connected_) lost_once_ = true;
  socket_open_ = false;
  connected_ = false;
  socket_watch_.reset();
  tick_.reset();
  answer_.reset();
  steady_.reset();
  Retry(why);
}

void Client::Retry(const std::string& why) {
  connected_ = false;
  if (stopping_ || retry_) return;
  if (role_ == Role::Command && !at_once_) {
    stopping_ = true;
    if (OnFailed) OnFailed(why);
    return;
  }
  std::chrono::milliseconds wait = at_once_ ? std::chrono::milliseconds(1) : delay_;
  if (!at_once_) {
    log_(why + "; next attempt in " + std::to_string(delay_.count()) + " s");
    delay_ = std::min(delay_ * 2, kLongestDelay);
  }
  at_once_ = false;
  std::weak_ptr<bool> alive = alive_;
  retry_ = loop_.Repeat(wait, [this, alive] {
    if (alive.expired()) return;
    retry_.reset();
    Attempt();
  });
}

void Client::TakenOver() {
  if (taken_over_said_) return;
  taken_over_said_ = true;
  // Said once: while both run, the broker ends one connection for the other's every time, and
  // the growing delay keeps that from becoming a loop.
  log_("another client connected with the client ID " + o_.client_id +
       " and took the connection over: give each bridge a client ID of its own (--client-id)");
}

void Client::OwnStatus(const mosquitto_property* properties) {
  char* name = nullptr;
  char* value = nullptr;
  bool foreign = false;
  for (const mosquitto_property* p = mosquitto_property_read_string_pair(
           properties, MQTT_PROP_USER_PROPERTY, &name, &value, false);
       p;
       p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, true)) {
    if (std::strcmp(name, kRunProperty) == 0 && run_ != value) foreign = true;
    std::free(name);
    std::free(value);
    name = value = nullptr;
  }
  // Before this run's first connection was lost, a status of another run is an earlier run's.
  if (foreign && lost_once_) TakenOver();
}

void Client::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (!connected_) return;
  // QoS 0: everything the bridge publishes is published afresh after a reconnection, so an
  // acknowledgement would buy nothing; and a broker without TCP_NODELAY (mosquitto's default)
  // holds the next message to the bridge behind its PUBACK until the bridge's delayed ACK, which
  // delays a command that follows a state closely (docs/performance.md).
  int rc = mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), 0, retain,
                                v5_ && retain && topic == status_topic_ ? run_property_ : nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    log_("cannot publish on " + topic + ": " + Reason(rc));
    return;
  }
  if (!in_callback_) Flush();
}

void Client::Publish(const std::string& topic, const std::string& payload, const V5Reply& with) {
  if (!connected_) return;
  mosquitto_property* properties = nullptr;
  int rc = MOSQ_ERR_SUCCESS;
  if (v5_ && !with.topic.empty())
    rc = mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, with.topic.c_str());
  if (v5_ && rc == MOSQ_ERR_SUCCESS && !with.correlation.empty())
    rc = mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                       with.correlation.data(),
                                       static_cast<std::uint16_t>(with.correlation.size()));
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 0, false, properties);
  mosquitto_property_free_all(&properties);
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
  answer_.reset();
  steady_.reset();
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
  c->answer_.reset();
  if (rc == 0) {
    mosquitto_log_callback_set(c->m_, nullptr);
    c->connected_ = true;
    c->log_("connected to " + c->o_.host + ":" + std::to_string(c->o_.port) + " as " +
            c->o_.client_id);
    std::weak_ptr<bool> alive = c->alive_;
    // A connection that ends soon after it began (another client with this client ID, a broker
    // that drops it) does not start the delay from 1 s again; one that lasts does.
    c->steady_ = c->loop_.Repeat(STEADY, [c, alive] {
      if (alive.expired()) return;
      c->steady_.reset();
      c->attempts_ = 0;
      c->delay_ = std::chrono::seconds(1);
      c->taken_over_said_ = false;
    });
    // Before the bridge's own status goes out: what the broker keeps there now tells whether
    // another client with this client ID published it.
    mosquitto_subscribe(c->m_, nullptr, c->status_topic_.c_str(), 0);
    // Out of the library's callback: what is published there waits for the next write.
    c->loop_.Post([c, alive] {
      if (!alive.expired() && c->connected_ && c->OnOnline) c->OnOnline();
    });
    return;
  }
  // A broker of 3.1.1 answers an MQTT 5 connection with its code 1, unacceptable protocol.
  if (c->v5_ && (rc == 1 || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
    c->v5_ = false;
    mosquitto_int_option(c->m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    c->log_(
        "the broker does not take MQTT 5: connecting again with MQTT 3.1.1 (no answers to "
        "MQTT 5 requests; JSON requests are answered)");
    c->at_once_ = true;
    c->Lost("the broker refused MQTT 5");
    return;
  }
  // MQTT 5's codes, and 3.1.1's 4 (bad user name or password) and 5 (not authorised).
  if (rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED ||
      (!c->v5_ && (rc == 4 || rc == 5))) {
    c->log_(std::string("the broker refused the credentials: ") +
            (c->v5_ ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)));
    c->stopping_ = true;
    if (c->OnRefused) c->OnRefused();
    return;
  }
  c->Lost(std::string("the broker refused the connection: ") + mosquitto_reason_string(rc));
}

void Client::Disconnected(mosquitto*, void* self, int rc) {
  auto* c = static_cast<Client*>(self);
  if (c->stopping_) return;
  if (rc == MQTT_RC_SESSION_TAKEN_OVER) {
    c->TakenOver();
    c->Lost("connection taken over by another client with the client ID " + c->o_.client_id);
    return;
  }
  c->Lost("connection lost: " + Reason(rc));
}

void Client::Received(mosquitto*, void* self, const mosquitto_message* message,
                      const mosquitto_property* properties) {
  auto* c = static_cast<Client*>(self);
  std::string_view topic = message->topic ? message->topic : "";
  if (topic == c->status_topic_) {
    c->OwnStatus(properties);
    return;
  }
  if (!c->OnMessage) return;
  V5Reply reply;
  bool asked = false;
  char* response = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
    reply.topic = response;
    std::free(response);
    asked = true;
  }
  void* correlation = nullptr;
  std::uint16_t length = 0;
  if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length,
                                     false)) {
    reply.correlation.assign(static_cast<const char*>(correlation), length);
    std::free(correlation);
    asked = true;
  }
  // Handed on at once, not queued: what a message leaves behind is at most one command per
  // module, however many messages (of whatever size) come. What it publishes is written once
  // the library's reading is done.
  std::string_view payload(static_cast<const char*>(message->payload),
                           message->payload ? static_cast<std::size_t>(message->payloadlen) : 0);
  c->in_callback_ = true;
  c->OnMessage(topic, payload, message->retain, asked ? &reply : nullptr);
  c->in_callback_ = false;
}

void Client::Logged(mosquitto*, void* self, int level, const char* text) {
  if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) || !text) return;
  static_cast<Client*>(self)->log_(std::string("MQTT: ") + text);
}

}  // namespace mqtt
