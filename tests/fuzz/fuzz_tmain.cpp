// Drives the whole window from the fuzzer's bytes: devices arriving with chosen names (the
// accepted ones, near misses of them, anything), families, IDs and misbehaviours, removals and
// replugs, each either reported as it happens (an arrival or a removal notice) or left for a
// listing to find, notices that only say something changed (the listing fallback),
// mixed in one wake-up with the ones that say what, failing listings, button presses, and for every
// transfer its outcome and answer (answers shaped after the request, so that echoes and value
// copies that almost match are common). After every step it compares the window with a model of
// what the window must do, written from the behaviour tables and not from the window's code:
// which devices are opened, every transfer in order with the device and frame it carries, the
// whole sequence of status texts, the ready state and the device named. Any call the fake refused
// counts too, and after each wake-up's reconciliation listing, and the settling listing that
// may follow it, the devices held must be the ones listed. It aborts with the reason when something
// differs.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "forms/headless/headless.h"
#include "hid/fake/fake.h"
#include "tmain_access.h"

namespace {

using device::TReport;
using hid::fake::FakeModule;
using hid::fake::FakeSystem;
using hid::fake::Outcome;

const char kWriteError[] = "Ошибка записи в USB-устройство";
const char kReadError[] = "Ошибка чтения из USB-устройства";
const char kOn[] = "Нагрузка включена";
const char kOff[] = "Нагрузка отключена";

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "the window differs from the model: %s\n", what.c_str());
  std::abort();
}

void Expect(bool holds, const std::string& what) {
  if (!holds) Broken(what);
}

std::string Join(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& t : texts) all += "\n  " + t;
  return all;
}

// One plug-in of a module, as the model sees it.
struct PlugIn {
  std::shared_ptr<FakeModule> module;
  std::string identity;
  bool plugged = true;  // in the system's listing
  bool held = false;    // reported to the window as arrived, and not yet as gone
  bool open = false;    // the window holds a connection to it
};

std::u16string NearMiss(FuzzedDataProvider& in, std::u16string name) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:  // cut short: a prefix of the accepted name
      name.resize(name.size() - in.ConsumeIntegralInRange<std::size_t>(1, name.size()));
      return name;
    case 1:  // longer: the accepted name is a prefix of it
      return name + static_cast<char16_t>(in.ConsumeIntegral<std::uint16_t>());
    case 2:
      return static_cast<char16_t>(in.ConsumeIntegral<std::uint16_t>()) + name;
    default: {  // one code unit changed, case included
      std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, name.size() - 1);
      char16_t c = name[at];
      name[at] = in.ConsumeBool() && c >= u'a' && c <= u'z'
                     ? static_cast<char16_t>(c - u'a' + u'A')
                     : static_cast<char16_t>(in.ConsumeIntegral<std::uint16_t>());
      return name;
    }
  }
}

std::u16string VendorName(FuzzedDataProvider& in) {
  std::u16string first = device::Widen(device::VENDOR_NAME_1),
                 second = device::Widen(device::VENDOR_NAME_2);
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return first;
    case 1:
      return second;
    case 2:
      return NearMiss(in, in.ConsumeBool() ? first : second);
    case 3:
      return {};
    case 4:
      return std::u16string(in.ConsumeIntegralInRange<std::size_t>(256, 5000), u'\xD800');
    default: {  // any code units, lone surrogates included
      std::u16string name;
      for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 40); n > 0; --n)
        name += static_cast<char16_t>(in.ConsumeIntegral<std::uint16_t>());
      return name;
    }
  }
}

// An answer shaped after the module's last request: each of the bytes that the window judges
// either as a right answer would have it or anything.
TReport ShapedAnswer(FuzzedDataProvider& in, const FakeModule& m) {
  std::uint8_t shape = in.ConsumeIntegral<std::uint8_t>();
  auto any = [&] { return in.ConsumeIntegral<std::uint8_t>(); };
  TReport r{};
  r[0] = shape & 0x01 ? any() : 0;
  r[1] = shape & 0x02 ? any() : m.request[1];
  std::uint8_t value = m.request[1] == device::CMD_SET_PORT ? m.request[2] : m.port;
  r[2] = shape & 0x04 ? any() : value;
  r[3] = shape & 0x08 ? any() : shape & 0x10 ? value : r[2];
  for (std::size_t i = 4; i < r.size(); ++i) r[i] = shape & 0x20 ? any() : 0;
  return r;
}

class Run {
 public:
  explicit Run(FuzzedDataProvider& in) : in_(in) {
    devices_.log_transfers = true;
    devices_.AllowRefusals("the run judges each refusal as a finding of the step that made it");
    devices_.listing_lag = std::chrono::seconds(2);  // its tick comes when the input says
  }

  void Go() {
    for (int n = in_.ConsumeIntegralInRange(0, 3); n > 0; --n) Plug(false);
    app_.Title = "QL502_Example";
    app_.CreateForm(form_, devices_);
    Expect(toolkit_.Texts(*form_->StatusBar) == std::vector<std::string>{"Программа запущена"},
           "the start text");
    Step([this] { toolkit_.ProcessMessages(); }, [this] { Listing(); });
    for (int steps = 0; in_.remaining_bytes() > 0 && steps < 200; ++steps) {
      switch (in_.ConsumeIntegralInRange(0, 10)) {
        case 0:  // changes that no notice reports: only a listing finds them
          Plug(false);
          break;
        case 1:
          if (PlugIn* p = Pick(true)) {
            devices_.Unplug(p->module);
            p->plugged = false;
          }
          break;
        case 2:  // plugged in again where it was, reported or not
          if (PlugIn* p = Pick(false)) Replug(*p, in_.ConsumeBool());
          break;
        case 3:  // changes that a notice reports as they happen
          Plug(true);
          break;
        case 4:
          if (PlugIn* p = Pick(true)) {
            devices_.Leave(p->module);
            p->plugged = false;
            reported_.push_back({hid::Change::Kind::Removal, p});
          }
          break;
        case 5:  // a notice that only says something changed
          devices_.Notify();
          reported_.push_back({hid::Change::Kind::Unknown, nullptr});
          break;
        case 6:
          devices_.fail_listing = in_.ConsumeBool();
          break;
        case 7: {  // the controller wakes up to what was reported since it last did, then the
                   // loop runs until it is idle
          const bool reported = !reported_.empty();
          Step(
              [this] {
                toolkit_.SignalReadable(devices_.NoticeFd());
                toolkit_.ProcessMessages();
              },
              [this] { WakeUp(); });
          if (reported) HeldAreListed();
          if (in_.ConsumeBool()) {  // the settling listing's time comes, before anything else
            const bool due = settling_;
            Step(
                [this] {
                  toolkit_.SignalReadable(-1);
                  toolkit_.ProcessMessages();
                },
                [this] {
                  if (std::exchange(settling_, false)) Listing();
                });
            if (due) HeldAreListed();
          }
          break;
        }
        default:
          Press(in_.ConsumeIntegralInRange(0, 3));
      }
    }
  }

 private:
  using Accept = std::function<bool(const TReport&)>;

  // --- driving the window ---

  // A new module; `reported`: with an arrival notice.
  void Plug(bool reported) {
    FakeModule m;
    m.path = "/dev/hidraw" + std::to_string(modules_.size());
    m.manufacturer = VendorName(in_);
    m.family = in_.ConsumeBool() ? device::FAMILY_CODE : in_.ConsumeIntegral<std::uint8_t>();
    m.id = in_.ConsumeIntegral<std::uint32_t>();
    m.port = in_.ConsumeIntegral<std::uint8_t>();
    m.openable = in_.ConsumeIntegralInRange(0, 7) != 0;
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0:
        m.wrong_echo = true;
        break;
      case 1:
        m.unequal = true;
        break;
      case 2:
        m.stall_first = in_.ConsumeIntegralInRange(1, 4);
        break;
      default:
        break;
    }
    auto module = reported ? devices_.Arrive(std::move(m)) : devices_.Plug(std::move(m));
    module->source = [this, raw = module.get()] { return NextOutcome(*raw); };
    modules_.push_back(module);
    plugins_.push_back({module, module->identity});
    if (reported) reported_.push_back({hid::Change::Kind::Arrival, &plugins_.back()});
  }

  void Replug(const PlugIn& gone, bool reported) {
    reported ? devices_.Arrive(gone.module) : devices_.Plug(gone.module);
    plugins_.push_back({gone.module, gone.module->identity});
    if (reported) reported_.push_back({hid::Change::Kind::Arrival, &plugins_.back()});
  }

  void HeldAreListed() const {
    if (devices_.fail_listing) return;
    std::vector<std::string> listed;
    for (const PlugIn& p : plugins_)
      if (p.plugged) listed.push_back(p.identity);
    Expect(Held() == listed, "after a reconciliation, the devices held are those listed");
  }

  // The identities of the devices the controller holds, in the order of the plug-ins.
  std::vector<std::string> Held() const {
    std::vector<std::string> held;
    for (const PlugIn& p : plugins_)
      for (const hid::TJvHidDevice* d : form_->HidDeviceController->Devices())
        if (d->Info().identity == p.identity) held.push_back(p.identity);
    return held;
  }

  // A plug-in that is plugged now, or one whose module is unplugged now. Not one whose arrival
  // is reported and not yet applied: the controller would open a device that has gone, which
  // the fake counts as a fault.
  PlugIn* Pick(bool plugged) {
    std::vector<PlugIn*> candidates;
    for (PlugIn& p : plugins_)
      if (p.plugged == plugged && (plugged ? !ArrivalPending(p) : Latest(p)))
        candidates.push_back(&p);
    if (candidates.empty()) return nullptr;
    return candidates[in_.ConsumeIntegralInRange<std::size_t>(0, candidates.size() - 1)];
  }
  bool Latest(const PlugIn& p) const { return p.module->identity == p.identity; }
  bool ArrivalPending(const PlugIn& p) const {
    return std::any_of(reported_.begin(), reported_.end(), [&](const Reported& r) {
      return r.kind == hid::Change::Kind::Arrival && r.plugin == &p;
    });
  }

  Outcome NextOutcome(const FakeModule& m) {
    switch (in_.ConsumeIntegralInRange(0, 5)) {
      case 0:
        return Outcome::Fail();
      case 1:
        return Outcome::Throw();
      case 2:
      case 3:
        return Outcome::Answer(ShapedAnswer(in_, m));
      default:
        return Outcome::Real();
    }
  }

  void Press(int which) {
    forms::TButton* buttons[] = {form_->STATE_ON, form_->STATE_OFF, form_->STATE_READ, form_->WWW};
    forms::TButton* button = buttons[which];
    if (button == form_->WWW) {
      toolkit_.fail_open_url = in_.ConsumeBool();
      std::size_t urls = toolkit_.Urls().size();
      Step([&] { toolkit_.Click(*button); }, [] {});
      Expect(toolkit_.Urls().size() == urls + 1 && toolkit_.Urls().back() == device::PRODUCT_URL,
             "Инфо opens the product address once");
      return;
    }
    Step([&] { toolkit_.Click(*button); },
         [&] {
           if (which == 2) {
             if (auto answer = Command(device::CMD_GET_PORT, 0, PortRead, "Ошибка чтения PORT"))
               Text((*answer)[2] == device::PORT_OFF ? kOff : kOn);
             return;
           }
           std::uint8_t value = which == 0 ? device::PORT_ON : device::PORT_OFF;
           Accept written = [value](const TReport& a) {
             return a[1] == device::CMD_SET_PORT && a[2] == value && a[3] == value;
           };
           if (Command(device::CMD_SET_PORT, value, written, "Ошибка записи PORT"))
             Text(which == 0 ? kOn : kOff);
         });
  }

  // Runs one step of the window and the model's account of it, and compares the two.
  void Step(const std::function<void()>& action, const std::function<void()>& model) {
    const std::size_t texts_before = toolkit_.Texts(*form_->StatusBar).size();
    std::vector<int> opens_before;
    for (const auto& m : modules_) opens_before.push_back(m->opens);
    expected_texts_.clear();
    expected_opens_.assign(modules_.size(), 0);
    const std::size_t violations_before = devices_.violations.size();

    action();
    model();

    const auto& all = toolkit_.Texts(*form_->StatusBar);
    std::vector<std::string> texts(all.begin() + static_cast<long>(texts_before), all.end());
    Expect(toolkit_.Errors().empty(), "an exception left a handler");
    if (devices_.violations.size() != violations_before)
      Broken("the fake refused: " + devices_.violations[violations_before]);
    if (next_transfer_ < devices_.transfers.size())
      Broken("a transfer the model does not make, to " +
             devices_.transfers[next_transfer_].identity);
    Expect(texts == expected_texts_,
           "status texts" + Join(texts) + "\nwhere the model writes" + Join(expected_texts_));
    Expect(TMainAccess::READY(*form_) == ready_, "USB_READY");
    hid::TJvHidDevice* dev = TMainAccess::DEV(*form_);
    Expect((dev ? dev->Info().identity : "") == (dev_ ? dev_->identity : ""),
           "the device USB_DEV names");
    Expect(ready_ == (dev && dev->IsOpen()), "USB_DEV is open exactly when USB_READY");
    for (std::size_t i = 0; i < modules_.size(); ++i) {
      int open = 0;
      for (const PlugIn& p : plugins_) open += p.module == modules_[i] && p.open;
      Expect(modules_[i]->connections == open, "connections of " + modules_[i]->path);
      Expect(modules_[i]->opens - (i < opens_before.size() ? opens_before[i] : 0) ==
                 expected_opens_[i],
             "opens of " + modules_[i]->path);
    }
  }

  // --- the model ---

  void Text(std::string text) { expected_texts_.push_back(std::move(text)); }

  // The controller's account of one wake-up: where anything reported only that something
  // changed, a listing. Else, or where that listing fails, the net effect of what was reported:
  // per plug-in its last change, arrivals of plug-ins held already and removals of ones never
  // held changing nothing; an arrival at the path of a held plug-in removes that one. Removals
  // first, in the order the plug-ins arrived, then arrivals in the order reported; then a
  // reconciliation listing. A wake-up that reports nothing changes and lists nothing.
  void WakeUp() {
    std::vector<Reported> changes = std::exchange(reported_, {});
    if (changes.empty()) return;  // nothing reported: nothing listed
    settling_ = true;
    if (std::any_of(changes.begin(), changes.end(),
                    [](const Reported& r) { return r.kind == hid::Change::Kind::Unknown; }) &&
        !devices_.fail_listing) {
      Listing();
      return;
    }
    std::vector<PlugIn*> going, arriving;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const Reported& r = changes[i];
      if (r.kind == hid::Change::Kind::Unknown) continue;
      bool later = std::any_of(changes.begin() + static_cast<long>(i) + 1, changes.end(),
                               [&](const Reported& n) { return n.plugin == r.plugin; });
      if (later) continue;
      PlugIn* p = r.plugin;
      if (r.kind == hid::Change::Kind::Removal && p->held) going.push_back(p);
      if (r.kind == hid::Change::Kind::Arrival && !p->held) {
        std::erase_if(arriving, [&](PlugIn* a) { return a->module->path == p->module->path; });
        arriving.push_back(p);
      }
    }
    for (PlugIn* h : held_)
      for (PlugIn* a : arriving)
        if (h->module->path == a->module->path) going.push_back(h);
    std::vector<PlugIn*> gone;
    for (PlugIn* h : held_)
      if (std::find(going.begin(), going.end(), h) != going.end()) gone.push_back(h);
    for (PlugIn* p : gone) {
      std::erase(held_, p);
      Removal(*p);
    }
    for (PlugIn* p : arriving) {
      p->held = true;
      held_.push_back(p);
      Arrival(*p);
    }
    Listing();
  }

  // The controller's account of a listing: removals of the held devices that are no longer
  // listed, in the order they arrived, then arrivals in the order of the listing.
  void Listing() {
    if (devices_.fail_listing) return;
    std::vector<PlugIn*> gone, arrived;
    for (PlugIn* p : held_)
      if (!p->plugged) gone.push_back(p);
    for (PlugIn& p : plugins_)
      if (p.plugged && !p.held) arrived.push_back(&p);
    std::erase_if(held_, [](PlugIn* p) { return !p->plugged; });
    for (PlugIn* p : arrived) {
      p->held = true;
      held_.push_back(p);
    }
    for (PlugIn* p : gone) Removal(*p);
    for (PlugIn* p : arrived) Arrival(*p);
  }

  void Removal(PlugIn& p) {
    p.held = false;
    p.open = false;  // the controller closes it before it reports it
    if (!ready_ || dev_ != &p) return;
    Text("USB-устройство извлечено");
    ready_ = false;
  }

  void Arrival(PlugIn& p) {
    if (ready_) return;
    const std::u16string& name = p.module->manufacturer;
    if (name != device::Widen(device::VENDOR_NAME_1) &&
        name != device::Widen(device::VENDOR_NAME_2))
      return;
    dev_ = &p;
    for (std::size_t i = 0; i < modules_.size(); ++i) expected_opens_[i] += modules_[i] == p.module;
    if (!p.module->openable) {
      Text("Ошибка подключения к USB-устройству.");
      return;
    }
    p.open = true;
    Accept echoed = [](const TReport& a) { return a[1] == device::CMD_FAMILY_ID; };
    auto family = Command(device::CMD_FAMILY_ID, 0, echoed, "Ошибка чтения FAMILY");
    if (family && (*family)[2] == device::FAMILY_CODE) {
      ready_ = true;
      if (auto id = Command(device::CMD_FAMILY_ID, 0, echoed, "Ошибка чтения ID устройства")) {
        const TReport& a = *id;
        std::uint32_t number = std::uint32_t{a[5]} << 24 | std::uint32_t{a[6]} << 16 |
                               std::uint32_t{a[7]} << 8 | std::uint32_t{a[8]};
        Text("USB-устройство ID=" + std::to_string(number) + " подключено");
      }
      return;
    }
    p.open = false;  // turned away
  }

  static bool PortRead(const TReport& a) { return a[1] == device::CMD_GET_PORT && a[3] == a[2]; }

  // Three attempts of a write and a read of up to three tries; the accepted answer, if any.
  std::optional<TReport> Command(std::uint8_t code, std::uint8_t value, const Accept& accept,
                                 const char* failure) {
    const TReport request{0, code, value};
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!Transfer(true, request)) {
        Text(kWriteError);
        continue;
      }
      std::optional<TReport> answer;
      for (int tries = 0; tries < 3 && !answer; ++tries) answer = Transfer(false, request);
      if (!answer) {
        Text(kReadError);
        continue;
      }
      if (accept(*answer)) return answer;
    }
    Text(failure);
    return std::nullopt;
  }

  // The next transfer the window must make to the device it names: checked against the fake's
  // log, whose outcome the model then follows. Nothing when it names none or holds it closed.
  std::optional<TReport> Transfer(bool write, const TReport& request) {
    if (!dev_ || !dev_->open) return std::nullopt;
    const char* what = write ? "a write" : "a read";
    Expect(next_transfer_ < devices_.transfers.size(),
           std::string(what) + " the model makes is missing, to " + dev_->identity);
    const FakeSystem::Transfer& t = devices_.transfers[next_transfer_++];
    Expect(t.identity == dev_->identity && t.write == write,
           std::string(what) + " to " + dev_->identity + " went elsewhere: " + t.identity +
               (t.write ? " write" : " read"));
    Expect(t.size == TReport{}.size(), "a transfer of " + std::to_string(t.size) + " bytes");
    if (write) Expect(t.report == request, "the frame sent");
    if (t.end != FakeSystem::Transfer::End::Took) return std::nullopt;
    return t.report;
  }

  FuzzedDataProvider& in_;
  forms::headless::HeadlessToolkit toolkit_;
  FakeSystem devices_;
  std::vector<std::shared_ptr<FakeModule>> modules_;
  std::deque<PlugIn> plugins_;  // every plug-in, in the order plugged (stable addresses)
  // What the notices have reported since the controller last woke up, in order.
  struct Reported {
    hid::Change::Kind kind;
    PlugIn* plugin;  // none for an Unknown change
  };
  std::vector<Reported> reported_;
  forms::TApplication app_{toolkit_};
  TMain* form_ = nullptr;

  // The model's state of the window, and what it expects of the step running.
  bool ready_ = false;
  PlugIn* dev_ = nullptr;
  std::vector<PlugIn*> held_;  // in the order of their arrival
  bool settling_ = false;      // a settling listing is due: a wake-up reported something
  std::vector<std::string> expected_texts_;
  std::vector<int> expected_opens_;  // per module
  std::size_t next_transfer_ = 0;    // the first transfer of the log not yet accounted for
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Run(in).Go();
  return 0;
}
