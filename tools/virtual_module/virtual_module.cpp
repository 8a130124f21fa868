// virtual-module: a QL502-family module on the real USB stack, for a Linux machine without one.
// It attaches itself to the kernel's USB/IP virtual host controller (vhci-hcd) through a socket
// pair and serves the USB requests that come over it: the kernel then sees a full-speed USB HID
// device, with a manufacturer string, a vendor-defined 8-byte feature report and no report IDs,
// and hidraw, hidapi and the utility use it like the real thing.
//
//   sudo modprobe vhci-hcd && sudo virtual-module [options]
//
// Needs root (writing the vhci attach file). Detaches on SIGINT/SIGTERM; SIGUSR1 unplugs and
// plugs it in again. --log FILE writes what reached the wire, for tests in another process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/device.h"

namespace {

const char kVhci[] = "/sys/devices/platform/vhci_hcd.0";

struct Options {
  std::string manufacturer = device::VENDOR_NAME_1;
  std::string product = "QL502 virtual module";
  std::string serial = "VM0001";
  std::uint8_t family = device::FAMILY_CODE;
  std::uint32_t id = 0x12345678;
  std::uint8_t port = device::PORT_OFF;
  bool wrong_echo = false;  // answers carry another command code
  bool unequal = false;     // the two copies of the port value differ
  int stall_first = 0;      // the first N report requests are refused (STALL)
  int unplug_after_ms = -1;
  int replug_after_ms = -1;
  std::string log;
};

// One line per event, stamped with the wall clock in microseconds (comparable across the
// processes of one machine): "plugged in", "unplugged", and each report request with its 8 data
// bytes ("set" as sent, "get" as answered; "refused" where it stalled).
FILE* wire_log = nullptr;

void Log(const std::string& what, const std::vector<std::uint8_t>& data = {}) {
  if (!wire_log) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::fprintf(
      wire_log, "%lld %s",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
      what.c_str());
  for (std::uint8_t b : data) std::fprintf(wire_log, " %02x", b);
  std::fprintf(wire_log, "\n");
  std::fflush(wire_log);
}

volatile sig_atomic_t stop_requested = 0, replug_requested = 0;

void OnStop(int) {
  stop_requested = 1;
}
void OnReplug(int) {
  replug_requested = 1;
}

// USB/IP on the wire: big-endian 32-bit words; a 48-byte header, then data.
constexpr std::uint32_t CMD_SUBMIT = 1, CMD_UNLINK = 2, RET_SUBMIT = 3, RET_UNLINK = 4;
constexpr std::uint32_t DIR_IN = 1;
constexpr int EPIPE_STATUS = -32, ECONNRESET_STATUS = -104;

struct Header {
  std::uint32_t command, seqnum, devid, direction, ep;
  std::uint32_t words[5];  // transfer_flags, length, start_frame, packets, interval
  std::uint8_t setup[8];   // or, for CMD_UNLINK, the seqnum to unlink in words[0]
};

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n, size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n, size -= static_cast<std::size_t>(n);
  }
  return true;
}

void Put(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint32_t be = htonl(v);
  auto* b = reinterpret_cast<std::uint8_t*>(&be);
  out.insert(out.end(), b, b + 4);
}

std::vector<std::uint8_t> StringDescriptor(const std::string& ascii) {
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * ascii.size()), 3};
  for (char c : ascii) d.push_back(static_cast<std::uint8_t>(c)), d.push_back(0);
  return d;
}

// Vendor page, one application collection: an 8-byte feature report and an 8-byte input report.
const std::vector<std::uint8_t> kReportDescriptor{
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75,
    0x08, 0x95, 0x08, 0x09, 0x01, 0xB1, 0x02, 0x09, 0x01, 0x81, 0x02, 0xC0};

const std::vector<std::uint8_t> kDeviceDescriptor{18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x09,
                                                  0x12, 0x01, 0x00, 0x00, 0x01, 1, 2, 3,  1};

std::vector<std::uint8_t> HidDescriptor() {
  return {9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<std::uint8_t>(kReportDescriptor.size()), 0};
}

std::vector<std::uint8_t> ConfigDescriptor() {
  std::vector<std::uint8_t> d{9, 2, 34, 0, 1, 1, 0, 0x80, 50,  // configuration
                              9, 4, 0,  0, 1, 3, 0, 0,    0};  // interface: HID, one endpoint
  std::vector<std::uint8_t> hid = HidDescriptor();
  d.insert(d.end(), hid.begin(), hid.end());
  std::vector<std::uint8_t> ep{7, 5, 0x81, 3, 8, 0, 10};  // interrupt IN, 8 bytes, 10 ms
  d.insert(d.end(), ep.begin(), ep.end());
  return d;
}

class Module {
 public:
  explicit Module(const Options& o) : o_(o), port_value_(o.port) {}

  // The answer to a control request: status, and data for an IN request.
  int Control(const std::uint8_t* setup, const std::vector<std::uint8_t>& out,
              std::vector<std::uint8_t>& in) {
    std::uint8_t type = setup[0], request = setup[1];
    std::uint16_t value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    std::uint16_t length = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
    auto give = [&](const std::vector<std::uint8_t>& d) {
      in.assign(d.begin(), d.begin() + std::min<std::size_t>(d.size(), length));
      return 0;
    };
    if ((type == 0x80 || type == 0x81) && request == 6) {  // GET_DESCRIPTOR
      switch (value >> 8) {
        case 1:
          return give(kDeviceDescriptor);
        case 2:
          return give(ConfigDescriptor());
        case 3:
          switch (value & 0xFF) {
            case 0:
              return give({4, 3, 0x09, 0x04});
            case 1:
              return give(StringDescriptor(o_.manufacturer));
            case 2:
              return give(StringDescriptor(o_.product));
            case 3:
              return give(StringDescriptor(o_.serial));
          }
          return EPIPE_STATUS;
        case 0x21:
          return give(HidDescriptor());
        case 0x22:
          return give(kReportDescriptor);
      }
      return EPIPE_STATUS;  // no device qualifier: a full-speed device
    }
    if (type == 0x80 && request == 0) return give({0, 0});  // GET_STATUS
    if (type == 0x80 && request == 8) return give({1});     // GET_CONFIGURATION
    if (type == 0x21 && request == 0x09) return SetReport(out);
    if (type == 0xA1 && request == 0x01) return GetReport(length, in);
    if (type & 0x80) return EPIPE_STATUS;
    return 0;  // SET_CONFIGURATION, SET_IDLE, SET_INTERFACE, CLEAR_FEATURE: taken
  }

  int feature_requests = 0;

 private:
  bool Stall() { return ++feature_requests <= o_.stall_first; }

  // The report arrives without its ID byte: data[0] is the command code.
  int SetReport(const std::vector<std::uint8_t>& data) {
    if (Stall()) return EPIPE_STATUS;
    request_.fill(0);
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), request_.size()),
                request_.begin());
    if (request_[0] == device::CMD_SET_PORT) port_value_ = request_[1];
    return 0;
  }

  int GetReport(std::uint16_t length, std::vector<std::uint8_t>& in) {
    if (Stall()) return EPIPE_STATUS;
    std::array<std::uint8_t, 8> a{};
    a[0] = request_[0];
    if (request_[0] == device::CMD_FAMILY_ID) {
      a[1] = o_.family;
      a[4] = static_cast<std::uint8_t>(o_.id >> 24);
      a[5] = static_cast<std::uint8_t>(o_.id >> 16);
      a[6] = static_cast<std::uint8_t>(o_.id >> 8);
      a[7] = static_cast<std::uint8_t>(o_.id);
    } else if (request_[0] == device::CMD_GET_PORT || request_[0] == device::CMD_SET_PORT) {
      a[1] = a[2] = port_value_;
      if (o_.unequal) a[2] ^= 0x01;
    }
    if (o_.wrong_echo) a[0] ^= 0x40;
    in.assign(a.begin(), a.begin() + std::min<std::size_t>(a.size(), length));
    return 0;
  }

  const Options& o_;
  std::uint8_t port_value_;
  std::array<std::uint8_t, 8> request_{};
};

int FreePort() {
  std::ifstream status(std::string(kVhci) + "/status");
  std::string line;
  std::getline(status, line);  // the header
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string hub;
    int port = -1, state = -1;
    fields >> hub >> port >> state;
    if (hub == "hs" && state == 4) return port;  // VDEV_ST_NULL: free
  }
  return -1;
}

bool WriteSysfs(const char* file, const std::string& text) {
  int fd = open((std::string(kVhci) + "/" + file).c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Plugs the module in: gives one end of a socket pair to vhci-hcd. Returns our end, or -1.
int Attach(int& port) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  port = FreePort();
  std::string text = std::to_string(port) + " " + std::to_string(pair[1]) + " " +
                     std::to_string(0x10000 | (port + 2)) + " 2";  // 2: full speed
  bool ok = port >= 0 && WriteSysfs("attach", text);
  close(pair[1]);  // the kernel holds its own reference now
  if (!ok) {
    std::perror("virtual-module: attaching to vhci-hcd");
    close(pair[0]);
    return -1;
  }
  std::printf("virtual-module: plugged in on port %d\n", port);
  std::fflush(stdout);
  Log("plugged in");
  return pair[0];
}

void Detach(int& fd, int port) {
  WriteSysfs("detach", std::to_string(port));
  close(fd);
  fd = -1;
  std::printf("virtual-module: unplugged\n");
  std::fflush(stdout);
  Log("unplugged");
}

// Serves one request from the kernel; false when the connection has ended.
bool Serve(int fd, Module& module, std::vector<std::uint32_t>& pending) {
  std::uint8_t raw[48];
  if (!ReadAll(fd, raw, sizeof raw)) return false;
  std::uint32_t w[12];
  for (int i = 0; i < 10; ++i) {
    std::memcpy(&w[i], raw + 4 * i, 4);
    w[i] = ntohl(w[i]);
  }
  const std::uint8_t* setup = raw + 40;
  std::uint32_t command = w[0], seqnum = w[1], direction = w[3], ep = w[4];
  std::vector<std::uint8_t> reply;
  if (command == CMD_UNLINK) {
    std::uint32_t target = w[5];
    bool was_pending = std::erase(pending, target) > 0;
    for (std::uint32_t v : {RET_UNLINK, seqnum, 0u, 0u, 0u}) Put(reply, v);
    Put(reply, static_cast<std::uint32_t>(was_pending ? ECONNRESET_STATUS : 0));
    reply.resize(48, 0);
    return WriteAll(fd, reply.data(), reply.size());
  }
  if (command != CMD_SUBMIT) return false;
  auto length = static_cast<std::int32_t>(w[6]);
  std::vector<std::uint8_t> out;
  if (direction != DIR_IN && length > 0) {
    out.resize(static_cast<std::size_t>(length));
    if (!ReadAll(fd, out.data(), out.size())) return false;
  }
  if (ep != 0) {  // the interrupt IN endpoint: the module has nothing to report; hold it
    pending.push_back(seqnum);
    return true;
  }
  std::vector<std::uint8_t> in;
  int status = module.Control(setup, out, in);
  if (setup[0] == 0x21 && setup[1] == 0x09) Log(status ? "set refused" : "set", out);
  if (setup[0] == 0xA1 && setup[1] == 0x01) Log(status ? "get refused" : "get", in);
  std::uint32_t actual = direction == DIR_IN ? static_cast<std::uint32_t>(in.size())
                                             : static_cast<std::uint32_t>(out.size());
  for (std::uint32_t v : {RET_SUBMIT, seqnum, 0u, 0u, 0u}) Put(reply, v);
  Put(reply, static_cast<std::uint32_t>(status));
  Put(reply, status == 0 ? actual : 0);
  reply.resize(48, 0);
  if (direction == DIR_IN && status == 0) reply.insert(reply.end(), in.begin(), in.end());
  return WriteAll(fd, reply.data(), reply.size());
}

std::uint32_t Number(const char* text) {
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
}

void Usage() {
  std::fprintf(stderr,
               "usage: virtual-module [--manufacturer NAME] [--family N] [--id N] [--port N]\n"
               "                      [--wrong-echo] [--unequal] [--stall-first N]\n"
               "                      [--unplug-after MS] [--replug-after MS] [--log FILE]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--manufacturer" && has_value)
      o.manufacturer = argv[++i];
    else if (a == "--family" && has_value)
      o.family = static_cast<std::uint8_t>(Number(argv[++i]));
    else if (a == "--id" && has_value)
      o.id = Number(argv[++i]);
    else if (a == "--port" && has_value)
      o.port = static_cast<std::uint8_t>(Number(argv[++i]));
    else if (a == "--stall-first" && has_value)
      o.stall_first = static_cast<int>(Number(argv[++i]));
    else if (a == "--unplug-after" && has_value)
      o.unplug_after_ms = static_cast<int>(Number(argv[++i]));
    else if (a == "--replug-after" && has_value)
      o.replug_after_ms = static_cast<int>(Number(argv[++i]));
    else if (a == "--log" && has_value)
      o.log = argv[++i];
    else if (a == "--wrong-echo")
      o.wrong_echo = true;
    else if (a == "--unequal")
      o.unequal = true;
    else {
      Usage();
      return 2;
    }
  }
  if (access(kVhci, F_OK) != 0) {
    std::fprintf(stderr, "virtual-module: no %s; load it with: sudo modprobe vhci-hcd\n", kVhci);
    return 1;
  }
  if (!o.log.empty() && !(wire_log = std::fopen(o.log.c_str(), "a"))) {
    std::perror(o.log.c_str());
    return 1;
  }
  signal(SIGINT, OnStop);
  signal(SIGTERM, OnStop);
  signal(SIGUSR1, OnReplug);
  signal(SIGPIPE, SIG_IGN);

  Module module(o);
  int port = -1;
  int fd = Attach(port);
  if (fd < 0) return 1;
  auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  std::vector<std::uint32_t> pending;
  while (!stop_requested) {
    if (replug_requested || (o.replug_after_ms >= 0 && elapsed_ms() >= o.replug_after_ms)) {
      replug_requested = 0;
      o.replug_after_ms = -1;
      Detach(fd, port);
      pending.clear();
      if ((fd = Attach(port)) < 0) return 1;
    }
    if (o.unplug_after_ms >= 0 && elapsed_ms() >= o.unplug_after_ms) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    if (!Serve(fd, module, pending)) {
      std::fprintf(stderr, "virtual-module: the connection ended\n");
      close(fd);
      return 1;
    }
  }
  Detach(fd, port);
  std::fprintf(stderr, "virtual-module: %d report requests served\n", module.feature_requests);
  return 0;
}
