#include "hid/hidapi/hidapi_system.h"

#include <hidapi.h>

#include <cstdio>
#include <stdexcept>

namespace hid {

namespace {

class HidapiConnection : public Connection {
 public:
  explicit HidapiConnection(hid_device* device) : device_(device) {}
  ~HidapiConnection() override { hid_close(device_); }

  // hidapi counts the report ID: a 9-byte buffer with byte 0 = 0 is the ID and 8 data bytes
  // (the ID itself is not sent on the wire), and a fetched report comes back as all 9 bytes.
  bool SetFeature(std::span<const std::uint8_t> report) override {
    return hid_send_feature_report(device_, report.data(), report.size()) ==
           static_cast<int>(report.size());
  }
  bool GetFeature(std::span<std::uint8_t> report) override {
    return hid_get_feature_report(device_, report.data(), report.size()) ==
           static_cast<int>(report.size());
  }

 private:
  hid_device* device_;
};

}  // namespace

std::u16string WideToUtf16(const wchar_t* text) {
  std::u16string out;
  for (; text && *text; ++text) {
    auto cp = static_cast<std::uint32_t>(*text);
    if (sizeof(wchar_t) == 2) {
      out += static_cast<char16_t>(cp);  // already UTF-16 (Windows)
    } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += u'\uFFFD';
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

HidapiSystem::HidapiSystem() : initialised_(hid_init() == 0) {}

HidapiSystem::~HidapiSystem() {
  if (initialised_) hid_exit();
}

std::vector<DeviceInfo> HidapiSystem::List() {
  if (!initialised_) throw std::runtime_error("hidapi could not be initialised");
  std::vector<DeviceInfo> devices;
  hid_device_info* all = hid_enumerate(0, 0);  // null also when there is no HID device at all
  for (hid_device_info* d = all; d; d = d->next) {
    if (!d->path) continue;
    devices.push_back({d->path, DeviceIdentity(d->path), WideToUtf16(d->manufacturer_string)});
  }
  hid_free_enumeration(all);
  return devices;
}

std::unique_ptr<Connection> HidapiSystem::Open(const DeviceInfo& device) {
  // Read-write is the only connection that carries feature reports here; a device that refuses
  // it (on Linux: no rule gives the user its hidraw node) cannot be taken, and the reason goes
  // to the standard error stream, where a person looking into it can read it.
  hid_device* handle = hid_open_path(device.path.c_str());
  if (!handle) {
    const wchar_t* reason = hid_error(nullptr);  // names the node and the system's reason
    std::fprintf(stderr, "QL502_Example: cannot open %s: %ls\n", device.path.c_str(),
                 reason ? reason : L"unknown reason");
    return nullptr;
  }
  return std::make_unique<HidapiConnection>(handle);
}

}  // namespace hid
