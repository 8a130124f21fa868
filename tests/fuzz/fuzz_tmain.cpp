// Drives the whole window from the fuzzer's bytes: devices arriving with chosen names, families
// and IDs, removals, notices standing for several changes, failing listings and button presses,
// and for every transfer its outcome and answer. After every step it checks what must always
// hold, and aborts with the reason when something does not.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "forms/headless/headless.h"
#include "hid/fake/fake.h"
#include "tmain_access.h"

namespace {

using device::TReport;
using hid::fake::FakeModule;
using hid::fake::Outcome;

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

void Expect(bool holds, const std::string& what) {
  if (!holds) Broken(what);
}

struct Tracked {
  std::shared_ptr<FakeModule> module;
  bool arrived = false;  // the controller has reported it
  bool frozen = false;   // gone or turned away: nothing may reach it again
  int opens = 0, writes = 0, reads = 0;
  void Snap() { opens = module->opens, writes = module->writes_made, reads = module->reads_made; }
};

std::u16string VendorName(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return device::Widen(device::VENDOR_NAME_1);
    case 1:
      return device::Widen(device::VENDOR_NAME_2);
    case 2:
      return {};
    case 3:
      return std::u16string(in.ConsumeIntegralInRange<std::size_t>(256, 5000), u'\xD800');
    default: {  // any code units, lone surrogates included
      std::u16string name;
      for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 40); n > 0; --n)
        name += static_cast<char16_t>(in.ConsumeIntegral<std::uint16_t>());
      return name;
    }
  }
}

Outcome NextOutcome(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return Outcome::Fail();
    case 1:
      return Outcome::Throw();
    case 2: {
      TReport r{};
      for (auto& b : r) b = in.ConsumeIntegral<std::uint8_t>();
      return Outcome::Answer(r);
    }
    default:
      return Outcome::Real();
  }
}

std::uint32_t BigEndian(const TReport& a) {
  return std::uint32_t{a[5]} << 24 | std::uint32_t{a[6]} << 16 | std::uint32_t{a[7]} << 8 | a[8];
}

class Run {
 public:
  explicit Run(FuzzedDataProvider& in) : in_(in) {}

  void Go() {
    for (int n = in_.ConsumeIntegralInRange(0, 3); n > 0; --n) Plug();
    app_.Title = "QL502_Example";
    app_.CreateForm(form_, devices_);
    Step([this] { toolkit_.ProcessMessages(); }, Kind::Notice);
    for (int steps = 0; in_.remaining_bytes() > 0 && steps < 200; ++steps) {
      switch (in_.ConsumeIntegralInRange(0, 6)) {
        case 0:
          Plug();
          break;
        case 1:
          if (!modules_.empty())
            devices_.Unplug(
                modules_[in_.ConsumeIntegralInRange<std::size_t>(0, modules_.size() - 1)].module);
          break;
        case 2:
          devices_.fail_listing = in_.ConsumeBool();
          break;
        case 3:
          Step([this] { Notice(); }, Kind::Notice);
          break;
        default: {
          int b = in_.ConsumeIntegralInRange(0, 3);
          forms::TButton* button[] = {form_->STATE_ON, form_->STATE_OFF, form_->STATE_READ,
                                      form_->WWW};
          if (button[b] == form_->WWW) toolkit_.fail_open_url = in_.ConsumeBool();
          Step([this, button, b] { toolkit_.Click(*button[b]); }, static_cast<Kind>(b));
        }
      }
    }
  }

 private:
  enum class Kind { On, Off, Read, Info, Notice };

  void Plug() {
    FakeModule m;
    m.path = "/dev/hidraw" + std::to_string(modules_.size());
    m.manufacturer = VendorName(in_);
    m.family = in_.ConsumeBool() ? device::FAMILY_CODE : in_.ConsumeIntegral<std::uint8_t>();
    m.id = in_.ConsumeIntegral<std::uint32_t>();
    m.port = in_.ConsumeIntegral<std::uint8_t>();
    m.openable = in_.ConsumeIntegralInRange(0, 7) != 0;
    m.source = [this] { return NextOutcome(in_); };
    Tracked t{devices_.Plug(std::move(m))};
    t.Snap();
    modules_.push_back(t);
  }

  void Notice() {
    devices_.Notify();
    toolkit_.SignalReadable(devices_.NoticeFd());
  }

  Tracked* Taken() {
    hid::TJvHidDevice* dev = TMainAccess::DEV(*form_);
    if (!dev) return nullptr;
    for (Tracked& t : modules_)
      if (t.module->path == dev->Info().path) return &t;
    Broken("USB_DEV names a device that never arrived");
  }

  template <class Action>
  void Step(Action action, Kind kind) {
    const bool was_ready = TMainAccess::READY(*form_);
    const std::size_t texts_before = toolkit_.Texts(*form_->StatusBar).size();
    for (Tracked& t : modules_) t.Snap();

    action();

    const auto& all = toolkit_.Texts(*form_->StatusBar);
    std::vector<std::string> texts(all.begin() + static_cast<long>(texts_before), all.end());
    const bool ready = TMainAccess::READY(*form_);
    Tracked* taken = Taken();

    Expect(toolkit_.Errors().empty(), "an exception left a handler");
    Expect(ready == (taken && TMainAccess::DEV(*form_)->IsOpen()),
           "USB_DEV is open exactly when USB_READY");

    int writes = 0, reads = 0;
    for (Tracked& t : modules_) {
      int w = t.module->writes_made - t.writes, r = t.module->reads_made - t.reads;
      if (t.frozen)
        Expect(w == 0 && r == 0 && t.module->opens == t.opens,
               "a gone or turned-away device was reached again");
      if (kind == Kind::Notice)
        Expect(w <= 6 && r <= 18, "an identification made too many transfers");
      writes += w, reads += r;
    }
    if (kind != Kind::Notice) {
      Expect(writes <= 3 && reads <= 9, "a command made too many transfers");
      for (Tracked& t : modules_)
        if (&t != taken)
          Expect(t.module->writes_made == t.writes, "a command reached a device it does not use");
    }
    CheckTexts(kind, texts, taken, was_ready, ready);

    // Who is out of reach from now on: a device that has gone, or one that was turned away.
    const std::vector<hid::TJvHidDevice*>& present = form_->HidDeviceController->Devices();
    for (Tracked& t : modules_) {
      bool listed = false;
      for (hid::TJvHidDevice* d : present) listed |= d->Info().path == t.module->path;
      if (t.arrived && !listed) t.frozen = true;
      if (t.module->opens > t.opens && !(ready && &t == taken)) t.frozen = true;
      t.arrived |= listed;
      t.Snap();
    }
  }

  void CheckTexts(Kind kind, const std::vector<std::string>& texts, Tracked* taken, bool was_ready,
                  bool ready) {
    const std::string last = texts.empty() ? std::string() : texts.back();
    const TReport answer = taken ? taken->module->answer : TReport{};
    const TReport request = taken ? taken->module->request : TReport{};
    auto successes = [&](const std::string& success) {
      for (std::size_t i = 0; i + 1 < texts.size(); ++i)
        Expect(texts[i] != success, "a success text before the command's end");
    };
    switch (kind) {
      case Kind::On:
      case Kind::Off: {
        std::uint8_t value = kind == Kind::On ? device::PORT_ON : device::PORT_OFF;
        std::string success = kind == Kind::On ? "Нагрузка включена" : "Нагрузка отключена";
        successes(success);
        Expect(last == success || last == "Ошибка записи PORT", "a switch ends with its own text");
        if (last == success)
          Expect(request == TReport{0, 0xE7, value} && answer[1] == 0xE7 && answer[2] == value &&
                     answer[3] == value,
                 "a switch reported without a confirming answer");
        break;
      }
      case Kind::Read:
        Expect(last == "Нагрузка включена" || last == "Нагрузка отключена" ||
                   last == "Ошибка чтения PORT",
               "a reading ends with its own text");
        if (last != "Ошибка чтения PORT") {
          Expect(request == TReport{0, 0x7E} && answer[1] == 0x7E && answer[2] == answer[3],
                 "a state shown without an accepted answer");
          Expect((answer[2] == device::PORT_OFF) == (last == "Нагрузка отключена"),
                 "the state shown is not the one read");
        }
        break;
      case Kind::Info:
        Expect(texts.empty(), "Инфо wrote to the status line");
        Expect(toolkit_.Urls().back() == device::PRODUCT_URL, "the product address");
        break;
      case Kind::Notice:
        for (const std::string& t : texts) {
          if (t.rfind("USB-устройство ID=", 0) == 0) {
            Expect(ready && taken && t == last, "a connection text for a module not taken");
            Expect(
                answer[1] == device::CMD_FAMILY_ID &&
                    t == "USB-устройство ID=" + std::to_string(BigEndian(answer)) + " подключено",
                "the connection text is not the ID read");
          }
          if (t == "USB-устройство извлечено") Expect(was_ready, "a removal text with no module");
        }
        break;
    }
  }

  FuzzedDataProvider& in_;
  forms::headless::HeadlessToolkit toolkit_;
  hid::fake::FakeSystem devices_;
  std::vector<Tracked> modules_;
  forms::TApplication app_{toolkit_};
  TMain* form_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Run(in).Go();
  return 0;
}
