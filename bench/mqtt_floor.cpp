// The guest's share of mqtt_set_over_floor: against a broker on 127.0.0.1 and ql502-mqtt serving
// one module, rounds that alternate the bridge's path with the floor's. The bridge's: publishing
// ON (or OFF) on the module's set topic until its state topic says the same. The floor's: the
// same request and its answer raw on the module's node (under the module's lock, as every
// program of ours takes it), plus one plain round trip through the same broker: a publish to an
// echoing client of this program, which publishes it back, as the bridge answers a command with a
// state. Prints "bench mqtt_set BRIDGE FLOOR" per round, in milliseconds.
//   mqtt-floor NODE ID ROUNDS
// With --remote, the guest's share of remote_set_over_floor: `QL502CTL --broker ... on` (or off)
// as a whole process, to its answer, against the local `QL502CTL on` as a whole process plus the
// same plain round trip through the broker. Prints "bench remote_set REMOTE FLOOR" per round.
//   mqtt-floor --remote QL502CTL ID ROUNDS
#include <fcntl.h>
#include <linux/hidraw.h>
#include <mosquitto.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::string topic, payload;
  long count = 0;
};

void Received(mosquitto*, void* data, const mosquitto_message* m) {
  auto* inbox = static_cast<Inbox*>(data);
  std::lock_guard<std::mutex> lock(inbox->mutex);
  inbox->topic = m->topic;
  inbox->payload.assign(static_cast<const char*>(m->payload),
                        static_cast<std::size_t>(m->payloadlen));
  ++inbox->count;
  inbox->changed.notify_all();
}

// The echoing client: what comes on the ping topic goes back on the pong topic.
void Echo(mosquitto* m, void*, const mosquitto_message* message) {
  mosquitto_publish(m, nullptr, "ql502-bench/pong", message->payloadlen, message->payload, 0,
                    false);
}

// Publishes and waits, up to 10 s, for this payload on that topic; milliseconds, or -1.
double RoundTrip(mosquitto* m, Inbox& inbox, const std::string& out, const std::string& in,
                 const std::string& payload) {
  auto start = Clock::now();
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    inbox.topic.clear();
  }
  // QoS 0, as a Home Assistant switch sends its commands.
  mosquitto_publish(m, nullptr, out.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                    false);
  std::unique_lock<std::mutex> lock(inbox.mutex);
  bool got = inbox.changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return inbox.topic == in && inbox.payload == payload; });
  if (!got) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One request and its answer, raw on the node, under the module's lock; milliseconds, or -1.
double Raw(int fd, unsigned char port) {
  auto start = Clock::now();
  unsigned char report[9] = {0, 0xE7, port};
  if (flock(fd, LOCK_EX) != 0) return -1;
  bool ok = ioctl(fd, HIDIOCSFEATURE(9), report) == 9;
  unsigned char answer[9] = {0};
  ok = ok && ioctl(fd, HIDIOCGFEATURE(9), answer) == 9 && answer[1] == 0xE7;
  flock(fd, LOCK_UN);
  if (!ok) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A whole process, to its end; milliseconds, or -1 where it failed.
double Process(const std::vector<std::string>& args) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  bool remote = argc == 5 && std::string(argv[1]) == "--remote";
  if (remote) ++argv, --argc;
  if (argc != 4) {
    std::fprintf(stderr, "usage: mqtt-floor NODE ID ROUNDS | --remote QL502CTL ID ROUNDS\n");
    return 64;
  }
  int fd = remote ? -1 : open(argv[1], O_RDWR | O_CLOEXEC);
  if (!remote && fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::string id = argv[2];
  int rounds = std::atoi(argv[3]);
  mosquitto_lib_init();
  Inbox inbox;
  mosquitto* m = mosquitto_new("ql502-bench", true, &inbox);
  mosquitto_message_callback_set(m, Received);
  if (!m || mosquitto_connect(m, "127.0.0.1", 1883, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "mqtt-floor: no broker on 127.0.0.1:1883\n");
    return 1;
  }
  mosquitto* echo = mosquitto_new("ql502-bench-echo", true, nullptr);
  mosquitto_message_callback_set(echo, Echo);
  // As the bridge connects: without Nagle's delay.
  if (!echo || mosquitto_int_option(echo, MOSQ_OPT_TCP_NODELAY, 1) != MOSQ_ERR_SUCCESS ||
      mosquitto_connect(echo, "127.0.0.1", 1883, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(echo) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "mqtt-floor: the echoing client cannot connect\n");
    return 1;
  }
  mosquitto_subscribe(echo, nullptr, "ql502-bench/ping", 0);
  const std::string set = "ql502/" + id + "/set", state = "ql502/" + id + "/state",
                    ping = "ql502-bench/ping", pong = "ql502-bench/pong";
  mosquitto_subscribe(m, nullptr, state.c_str(), 0);
  mosquitto_subscribe(m, nullptr, pong.c_str(), 0);
  usleep(500000);  // the subscriptions are made, the retained state delivered

  int failed = 0;
  for (int i = 0; remote && i < rounds; ++i) {
    const std::string ctl = argv[1], command = i % 2 == 0 ? "on" : "off";
    double over = Process({ctl, "--broker", "mqtt://127.0.0.1", command, "--id", id, "-q"});
    double local = Process({ctl, command, "--id", id, "-q"});
    double publish = RoundTrip(m, inbox, ping, pong, "ping " + std::to_string(i));
    if (over < 0 || local < 0 || publish < 0) {
      ++failed;
      continue;
    }
    std::printf("bench remote_set %.3f %.3f\n", over, local + publish);
  }
  for (int i = 0; !remote && i < rounds; ++i) {
    bool on = i % 2 == 0;
    double bridge = RoundTrip(m, inbox, set, state, on ? "ON" : "OFF");
    double raw = Raw(fd, on ? 0x00 : 0x19);
    double publish = RoundTrip(m, inbox, ping, pong, "ping " + std::to_string(i));
    if (bridge < 0 || raw < 0 || publish < 0) {
      ++failed;
      continue;
    }
    std::printf("bench mqtt_set %.3f %.3f\n", bridge, raw + publish);
  }
  std::fflush(stdout);
  mosquitto_loop_stop(m, true);
  mosquitto_loop_stop(echo, true);
  mosquitto_destroy(m);
  mosquitto_destroy(echo);
  mosquitto_lib_cleanup();
  if (fd >= 0) close(fd);
  if (failed) std::fprintf(stderr, "mqtt-floor: %d rounds failed\n", failed);
  return failed ? 1 : 0;
}
