#include "hid/hidapi/hidapi_system.h"

#include <fcntl.h>
#include <hidapi.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>  // program_invocation_short_name, on glibc
#include <cstdint>
#include <cstdlib>  // getprogname, elsewhere
#include <cstring>
#include <memory>

#include "os/owned.h"

namespace hid {

namespace {

using Device = os::Owned<hid_device*, hid_close>;

// The running program's name, as Unix tools start their messages: the utility, or ql502ctl.
const char* ProgramName() {
#ifdef __GLIBC__
  return program_invocation_short_name;
#else
  return getprogname();
#endif
}

class HidapiConnection : public Connection {
 public:
  HidapiConnection(Device device, const std::string& path)
      : device_(std::move(device)), lock_(path) {}

  // hidapi counts the report ID: a 9-byte buffer with byte 0 = 0 is the ID and 8 data bytes
  // (the ID itself is not sent on the wire), and a fetched report comes back as all 9 bytes.
  bool SetFeature(std::span<const std::uint8_t> report) override {
    return hid_send_feature_report(device_.get(), report.data(), report.size()) ==
           static_cast<int>(report.size());
  }
  bool GetFeature(std::span<std::uint8_t> report) override {
    return hid_get_feature_report(device_.get(), report.data(), report.size()) ==
           static_cast<int>(report.size());
  }
  Lock TryLock() override { return lock_.TryLock(); }
  void Unlock() override { lock_.Unlock(); }

 private:
  Device device_;
  NodeLock lock_;
};

// One code point in UTF-16; what UTF-16 cannot carry becomes U+FFFD.
void Append(std::u16string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out += u'\uFFFD';
  } else if (cp >= 0x10000) {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// hidapi's messages are wide text: UTF-32 code points here, UTF-8 for the lines it goes into.
std::string Utf8(const wchar_t* wide) {
  std::string text;
  for (; *wide; ++wide) {
    auto c = static_cast<std::uint32_t>(*wide);
    if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | c >> 12);
      text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | c >> 18);
      text += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

}  // namespace

// Elsewhere hidapi's path names no file: a file in the temporary directory named after it
// stands in.
NodeLock::NodeLock(const std::string& path)
    : path_(path),
#ifdef __linux__
      fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
#else
      fd_(-1) {
  std::string name = "/tmp/ql502-";
  for (char c : path) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  fd_ = open((name + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
#endif
  if (fd_ < 0) error_ = errno;
}

NodeLock::~NodeLock() {
  if (fd_ >= 0) close(fd_);  // also releases a lock still held
}

Connection::Lock NodeLock::TryLock() {
  if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0) return Connection::Lock::Held;
  int error = fd_ < 0 ? error_ : errno;
  if (error == EWOULDBLOCK || error == EINTR) return Connection::Lock::Busy;
  std::fprintf(stderr, "%s: cannot lock %s: %s\n", ProgramName(), path_.c_str(),
               std::strerror(error));
  return Connection::Lock::Failed;
}

void NodeLock::Unlock() {
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}

std::u16string WideToUtf16(const wchar_t* text) {
  std::u16string out;
  for (; text && *text; ++text) {
    if (sizeof(wchar_t) == 2)
      out += static_cast<char16_t>(*text);  // already UTF-16 (Windows)
    else
      Append(out, static_cast<std::uint32_t>(*text));
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<std::uint8_t>(text[i++]);
    std::size_t more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    static constexpr std::uint8_t kBits[] = {0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t cp = lead & kBits[more];
    std::size_t end = i + more;
    for (; i < end && i < text.size() && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80; ++i)
      cp = (cp << 6) | (static_cast<std::uint8_t>(text[i]) & 0x3Fu);
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    bool whole = i == end && (lead < 0x80 || lead >= 0xC0) && lead < 0xF8 && cp >= kLeast[more];
    Append(out, whole ? cp : 0xFFFD);  // a broken or overlong sequence counts once
  }
  return out;
}

HidapiSystem::HidapiSystem() : initialised_(hid_init() == 0) {}

HidapiSystem::~HidapiSystem() {
  if (initialised_) hid_exit();
}

std::unique_ptr<Connection> HidapiSystem::Open(const DeviceInfo& device) {
  // Read-write is the only connection that carries feature reports here; a device that refuses
  // it (on Linux: no rule gives the user its hidraw node) cannot be taken, and the reason goes
  // to the standard error stream, where a person looking into it can read it.
  Device handle(hid_open_path(device.path.c_str()));
  if (!handle) {
    const wchar_t* reason = hid_error(nullptr);  // names the node and the system's reason
    OpenFailed(ProgramName(), "cannot open " + device.path + ": " +
                                  (reason ? Utf8(reason) : std::string("unknown reason")));
    return nullptr;
  }
  return std::make_unique<HidapiConnection>(std::move(handle), device.path);
}

}  // namespace hid
