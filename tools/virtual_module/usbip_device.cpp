/*
 * Plays a USB device for the kernel's vhci-hcd driver by answering USB/IP requests over a socket
 * pair. Attach hands one end to the kernel through sysfs and keeps the other in connection_; after
 * that the caller waits for it to become readable and calls Serve once per request. Serve reads a
 * header and any outgoing data, passes endpoint 0 requests to Control and writes the reply; report
 * requests go on from there to the module model. Requests left unanswered keep their sequence
 * number in pending_ until the kernel unlinks them or Detach clears the list.
 */
#include "usbip_device.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <thread>
#include <utility>

namespace usbip {

const char kHostController[] = "/sys/devices/platform/vhci_hcd.0";

namespace {

// USB/IP on the wire: big-endian 32-bit words; a 48-byte header, then data.
constexpr std::uint32_t CMD_SUBMIT = 1, CMD_UNLINK = 2, RET_SUBMIT = 3, RET_UNLINK = 4;
constexpr std::uint32_t DIR_IN = 1;
constexpr std::size_t HEADER_SIZE = 48;
// Negated Linux errno values, as the kernel expects in a reply: EPIPE marks a stalled request,
// ECONNRESET one that was unlinked before it completed.
constexpr int EPIPE_STATUS = -32, ECONNRESET_STATUS = -104;

// A stream socket may deliver a message in pieces, so this loops until size bytes are in. End of
// stream and a read error both give false; a size of 0 succeeds without reading.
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

// A reply's header: the command, the seqnum, three zero words (devid, direction, ep), then the
// command's own words, the rest zero.
std::array<std::uint8_t, HEADER_SIZE> ReplyHeader(std::uint32_t command, std::uint32_t seqnum,
                                                  std::initializer_list<std::uint32_t> words) {
  std::array<std::uint8_t, HEADER_SIZE> header{};
  std::size_t at = 0;
  auto put = [&](std::uint32_t v) {
    std::uint32_t be = htonl(v);
    std::memcpy(header.data() + at, &be, 4);
    at += 4;
  };
  put(command);
  put(seqnum);
  // Skips the three zero words, so the command's own words start at byte 20. The 48-byte header
  // has room for seven of them.
  at += 12;
  for (std::uint32_t v : words) put(v);
  return header;
}

// Each ASCII character becomes a UTF-16LE unit with a zero high byte, after a length byte and the
// type 3: "VM0001" gives 14, 3, 'V', 0 and so on. The length must fit one byte, which allows at
// most 126 characters.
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
  // The total length 34 is 9 + 9 + 9 + 7: configuration, interface, HID and endpoint descriptors
  // in that order. Change it along with any of the parts.
  std::vector<std::uint8_t> d{9, 2, 34, 0, 1, 1, 0, 0x80, 50,  // configuration
                              9, 4, 0,  0, 1, 3, 0, 0,    0};  // interface: HID, one endpoint
  std::vector<std::uint8_t> hid = HidDescriptor();
  d.insert(d.end(), hid.begin(), hid.end());
  std::vector<std::uint8_t> ep{7, 5, 0x81, 3, 8, 0, 10};  // interrupt IN, 8 bytes, 10 ms
  d.insert(d.end(), ep.begin(), ep.end());
  return d;
}

int FreePort() {
  std::ifstream status(std::string(kHostController) + "/status");
  std::string line;
  std::getline(status, line);  // the header
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string hub;
    int port = -1, state = -1;
    fields >> hub >> port >> state;
    // A full-speed device needs a port of the high-speed hub, so "ss" lines are passed over. A
    // missing status file yields no lines and ends in -1.
    if (hub == "hs" && state == 4) return port;  // VDEV_ST_NULL: free
  }
  return -1;
}

bool WriteSysfs(const char* file, const std::string& text) {
  Fd fd(open((std::string(kHostController) + "/" + file).c_str(), O_WRONLY));
  if (fd.get() < 0) return false;
  // The whole text goes out in one write, because a sysfs attribute handles each write as a
  // complete command; a short count is a failure.
  return write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

bool HostControllerPresent() {
  return access(kHostController, F_OK) == 0;
}

int VirtualDevice::Attach() {
  Detach();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  Fd ours(pair[0]), theirs(pair[1]);
  int port = FreePort();
  // Port, socket, device ID and speed. The device ID has the bus number 1 in its high half and the
  // device number in its low half: port 0 with socket 7 gives "0 7 65538 2".
  std::string text = std::to_string(port) + " " + std::to_string(theirs.get()) + " " +
                     std::to_string(0x10000 | (port + 2)) + " 2";  // 2: full speed
  if (port < 0 || !WriteSysfs("attach", text)) {
    std::perror("virtual-module: attaching to vhci-hcd");
    return -1;
  }
  // The kernel holds its own reference to its end now; ours closes when we let go of it.
  connection_ = std::move(ours);
  // Set only once the kernel has accepted the socket, so after a failed attach port_ stays -1 and
  // Detach does nothing.
  port_ = port;
  return port;
}

void VirtualDevice::Detach() {
  if (port_ < 0) return;
  WriteSysfs("detach", std::to_string(port_));
  connection_ = Fd();
  port_ = -1;
  // The held sequence numbers belong to the connection just closed and mean nothing on the next
  // one.
  pending_.clear();
}

bool VirtualDevice::Serve() {
  int fd = connection_.get();
  std::uint8_t raw[HEADER_SIZE];
  if (!ReadAll(fd, raw, sizeof raw)) return false;
  std::uint32_t w[10];  // command, seqnum, devid, direction, ep, then per command
  for (int i = 0; i < 10; ++i) {
    std::memcpy(&w[i], raw + 4 * i, 4);
    w[i] = ntohl(w[i]);
  }
  // The 8 setup bytes stay raw: they are in USB's little-endian order, unlike the big-endian words
  // around them.
  const std::uint8_t* setup = raw + 40;
  std::uint32_t command = w[0], seqnum = w[1], direction = w[3], ep = w[4];
  if (command == CMD_UNLINK) {
    std::uint32_t target = w[5];
    // A request still held is dropped and reported as reset. One not found has already been
    // answered, so the status is 0.
    bool was_pending = std::erase(pending_, target) > 0;
    auto status = static_cast<std::uint32_t>(was_pending ? ECONNRESET_STATUS : 0);
    auto header = ReplyHeader(RET_UNLINK, seqnum, {status});
    return WriteAll(fd, header.data(), header.size());
  }
  if (command != CMD_SUBMIT) return false;
  auto length = static_cast<std::int32_t>(w[6]);
  std::vector<std::uint8_t> out;
  // Outgoing data follows its header on the stream and must be consumed even if the request is
  // refused later, or the next header would be read from the middle of it.
  if (direction != DIR_IN && length > 0) {
    out.resize(static_cast<std::size_t>(length));
    if (!ReadAll(fd, out.data(), out.size())) return false;
  }
  if (ep != 0) {  // the interrupt IN endpoint: the module has nothing to report; hold it
    pending_.push_back(seqnum);
    return true;
  }
  bool get = setup[0] == 0xA1 && setup[1] == 0x01;
  bool report = get || (setup[0] == 0x21 && setup[1] == 0x09);
  // Only GET_REPORT requests count here, and only with hang_after set. With hang_after 2 the
  // counter reads 0 and 1 for the two that go through; the third sees 2 and is held.
  if (get && hang_after >= 0 && answers_++ >= hang_after) {
    // Never answered: held, as the interrupt requests are, until the kernel unlinks it.
    if (OnReport) OnReport("get hung", {});
    pending_.push_back(seqnum);
    return true;
  }
  // Sleeps on the serving thread, so requests queued behind this one wait as well.
  if (report && delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  std::vector<std::uint8_t> in;
  int status = Control(setup, out, in);
  std::uint32_t actual = direction == DIR_IN ? static_cast<std::uint32_t>(in.size())
                                             : static_cast<std::uint32_t>(out.size());
  auto header = ReplyHeader(RET_SUBMIT, seqnum,
                            {static_cast<std::uint32_t>(status), status == 0 ? actual : 0});
  if (!WriteAll(fd, header.data(), header.size())) return false;
  // Data follows the header only for a successful IN request; an empty answer writes nothing more.
  return direction != DIR_IN || status != 0 || WriteAll(fd, in.data(), in.size());
}

// The answer to a control request: status, and data for an IN request.
int VirtualDevice::Control(const std::uint8_t* setup, const std::vector<std::uint8_t>& out,
                           std::vector<std::uint8_t>& in) {
  std::uint8_t type = setup[0], request = setup[1];
  std::uint16_t value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
  std::uint16_t length = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
  // Cuts the answer to the length the host asked for. A host may ask for 9 bytes of the
  // configuration first, read the total of 34 there, then ask again for all of it.
  auto give = [&](const std::vector<std::uint8_t>& d) {
    in.assign(d.begin(), d.begin() + std::min<std::size_t>(d.size(), length));
    return 0;
  };
  if ((type == 0x80 || type == 0x81) && request == 6) {  // GET_DESCRIPTOR
    // The high byte of value is the descriptor type and the low byte its index: 0x0302 is string
    // 2, the product.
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
            return give(StringDescriptor(strings_.manufacturer));
          case 2:
            return give(StringDescriptor(strings_.product));
          case 3:
            return give(StringDescriptor(strings_.serial));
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
  // Bit 7 marks a request that expects data back. An unknown one is stalled, while the remaining
  // OUT requests succeed without any effect.
  if (type & 0x80) return EPIPE_STATUS;
  return 0;  // SET_CONFIGURATION, SET_IDLE, SET_INTERFACE, CLEAR_FEATURE: taken
}

// Reports cross the wire without their ID byte (the module numbers none): the model's frames
// carry it in byte 0.
int VirtualDevice::SetReport(const std::vector<std::uint8_t>& data) {
  hid::fake::TReport report{};
  // Byte 0 stays 0 for the missing ID. Excess bytes are dropped and a short report leaves zeros at
  // the end; OnReport still gets the data as sent.
  std::copy_n(data.begin(), std::min(data.size(), report.size() - 1), report.begin() + 1);
  bool taken = model_.Take(report);
  if (OnReport) OnReport(taken ? "set" : "set refused", data);
  return taken ? 0 : EPIPE_STATUS;
}

int VirtualDevice::GetReport(std::uint16_t length, std::vector<std::uint8_t>& in) {
  hid::fake::TReport answer{};
  if (!model_.Answer(answer)) {
    if (OnReport) OnReport("get refused", {});
    return EPIPE_STATUS;
  }
  in.assign(answer.begin() + 1,
            answer.begin() + 1 + std::min<std::size_t>(answer.size() - 1, length));
  if (OnReport) OnReport("get", in);
  return 0;
}

}  // namespace usbip
