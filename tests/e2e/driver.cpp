// The end-to-end driver, run as root inside the test guest: the real utility (Qt offscreen,
// hidapi on hidraw, the libudev device-change source) against virtual modules on the kernel's
// USB stack, driven through its buttons. Prints one "ok"/"not ok" line per check, the measured
// latencies, and ends with "E2E RESULT: PASS" or "E2E RESULT: FAIL".
//   e2e-driver VIRTUAL-MODULE [--qemu-exit]
#include <QApplication>
#include <QBuffer>
#include <QPushButton>

#include <dirent.h>
#include <hidapi.h>
#include <libudev.h>
#include <signal.h>
#include <sys/io.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Unit.h"
#include "device/device.h"
#include "forms/qt/qt_toolkit.h"
#include "hid/hidapi/hidapi_system.h"

namespace {

using Clock = std::chrono::steady_clock;

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s - %s\n", ok ? "ok" : "not ok", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A virtual module process: plugged in when started, unplugged when stopped.
class VirtualModule {
 public:
  VirtualModule(const char* program, std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<char*> argv{const_cast<char*>(program)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
    plugged_ = WaitLine("plugged in");
  }
  ~VirtualModule() { Stop(); }
  bool Plugged() const { return plugged_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (out_) fclose(out_);
    out_ = nullptr;
  }
  // Unplugs and plugs in again.
  bool Replug() {
    kill(pid_, SIGUSR1);
    return WaitLine("unplugged") && WaitLine("plugged in");
  }

 private:
  bool WaitLine(const char* text) {
    char line[256];
    while (out_ && std::fgets(line, sizeof line, out_))
      if (std::strstr(line, text)) return true;
    return false;
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool plugged_ = false;
};

// The kernel's hidraw events, as a second listener sees them, with the time they came.
class KernelEvents {
 public:
  KernelEvents() {
    udev_ = udev_new();
    monitor_ = udev_monitor_new_from_netlink(udev_, "kernel");
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr);
    udev_monitor_enable_receiving(monitor_);
    int fd = udev_monitor_get_fd(monitor_);
    thread_ = std::thread([this, fd] {
      while (!stop_) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 50000};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
        while (udev_device* d = udev_monitor_receive_device(monitor_)) {
          std::lock_guard<std::mutex> lock(mutex_);
          events_.push_back({udev_device_get_action(d), Clock::now()});
          udev_device_unref(d);
        }
      }
    });
  }
  ~KernelEvents() {
    stop_ = true;
    thread_.join();
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }
  // The time of the last event of this action, if any came.
  Clock::time_point Last(const std::string& action) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->first == action) return it->second;
    return {};
  }

 private:
  udev* udev_;
  udev_monitor* monitor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> events_;
};

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class Driver {
 public:
  explicit Driver(const char* module) : module_(module) {}

  int Run() {
    // A module plugged in before start-up is announced once the loop runs.
    auto first = Plug({"--id", "305419896"});
    Start();
    Check(Status() == "Программа запущена", "\"Программа запущена\" after start-up");
    Check(WaitText("USB-устройство ID=305419896 подключено"),
          "a module present at start is announced");

    Press("STATE_ON", "Нагрузка включена");
    Screenshot();
    Press("STATE_OFF", "Нагрузка отключена");
    Press("STATE_READ", "Нагрузка отключена");
    Press("STATE_ON", "Нагрузка включена");
    Press("STATE_READ", "Нагрузка включена");
    MeasurePress();

    first->Stop();
    Check(WaitText("USB-устройство извлечено"), "unplugging announces the removal");
    Latency("remove", "USB-устройство извлечено");

    auto other = Plug({"--manufacturer", "Another Maker Inc.", "--id", "1"});
    Settle();
    Check(Status() == "USB-устройство извлечено", "a device of another maker is ignored");

    auto wrong = Plug({"--family", "0x2B", "--id", "2"});
    Settle();
    Check(Status() == "USB-устройство извлечено",
          "a module of another family is turned away quietly");
    auto good = Plug({"--id", "77"});
    Check(WaitText("USB-устройство ID=77 подключено"), "a good module after it is taken");
    Latency("add", "USB-устройство ID=77 подключено");
    Press("STATE_READ", "Нагрузка отключена");

    // Misbehaving modules, each on its own.
    good->Stop();
    Check(WaitText("USB-устройство извлечено"), "the good module's removal");
    {
      auto echo = Plug({"--wrong-echo"});
      Check(WaitText("Ошибка чтения FAMILY"), "a module with a wrong echo is turned away");
    }
    Settle();
    {
      auto unequal = Plug({"--unequal", "--id", "5"});
      Check(WaitText("USB-устройство ID=5 подключено"), "a module with unequal copies is taken");
      Press("STATE_READ", "Ошибка чтения PORT");
      Press("STATE_ON", "Ошибка записи PORT");
      unequal->Stop();
      Check(WaitText("USB-устройство извлечено"), "its removal");
    }
    {
      auto stalls = Plug({"--stall-first", "2", "--id", "6"});
      Check(WaitText("USB-устройство ID=6 подключено"),
            "two refused requests are retried and the module is taken");
    }
    Check(WaitText("USB-устройство извлечено"), "its removal");
    {
      auto stalls = Plug({"--stall-first", "3", "--id", "7"});
      Check(WaitText("Ошибка чтения FAMILY"), "three refused requests turn the module away");
    }
    Settle();

    // Unplugged and plugged in again, a hundred times: every removal and arrival announced.
    auto cycling = Plug({"--id", "100"});
    Check(WaitText("USB-устройство ID=100 подключено"), "the cycling module is taken");
    int before = OpenDescriptors();
    int announced = 0;
    for (int i = 0; i < 100; ++i) {
      history_.clear();
      times_.clear();
      entered_.clear();
      if (!cycling->Replug()) break;
      if (!WaitFor([&] {
            return std::count(history_.begin(), history_.end(), "USB-устройство извлечено") == 1 &&
                   !history_.empty() && history_.back() == "USB-устройство ID=100 подключено";
          }))
        break;
      ++announced;
    }
    Check(announced == 100,
          "100 unplug/replug cycles, each announced: " + std::to_string(announced));
    int after = OpenDescriptors();
    Check(after <= before, "no descriptor leaked: " + std::to_string(before) + " open before, " +
                               std::to_string(after) + " after");
    cycling->Stop();
    Check(WaitText("USB-устройство извлечено"), "the last removal");

    form_ = nullptr;
    app_.reset();

    // ql502ctl against the same kernel, from its own script beside the programs.
    other.reset();
    wrong.reset();
    std::string bin(module_, std::strrchr(module_, '/') + 1);
    std::string checks = "sh " + bin + "ctl_checks.sh " + module_ + " " + bin + "ql502ctl";
    Check(std::system(checks.c_str()) == 0, "ql502ctl's checks");
    std::printf("E2E RESULT: %s (%d failed)\n", failures ? "FAIL" : "PASS", failures);
    return failures ? 1 : 0;
  }

 private:
  std::unique_ptr<VirtualModule> Plug(std::vector<std::string> args) {
    auto m = std::make_unique<VirtualModule>(module_, std::move(args));
    Check(m->Plugged(), "a virtual module is plugged in");
    return m;
  }

  void Start() {
    app_ = std::make_unique<forms::TApplication>(toolkit_);
    app_->Title = "QL502_Example";
    app_->CreateForm(form_, devices_);
    // Each handler's text, in order, with its time: the controller's events still go to the
    // window's own handlers.
    auto* c = form_->HidDeviceController;
    c->OnArrival.Bind([this](hid::TJvHidDevice* d) {
      entered_.push_back(Clock::now());
      form_->USB_CONNECT(d);
      Record();
    });
    c->OnRemoval.Bind([this](hid::TJvHidDevice* d) {
      form_->USB_DISCONNECT(d);
      Record();
    });
    toolkit_.Show(*form_);
  }

  void Record() {
    history_.push_back(Status());
    times_.push_back(Clock::now());
    if (entered_.size() < times_.size()) entered_.push_back(times_.back());  // a removal
  }

  std::string Status() const { return form_->StatusBar->SimpleText(); }

  template <class Predicate>
  bool WaitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  bool WaitText(const std::string& text) {
    return WaitFor([&] { return Status() == text; });
  }

  // Lets any change that is coming arrive.
  void Settle() {
    auto end = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < end) QApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  QPushButton* Button(const char* name) {
    return toolkit_.Window(*form_)->findChild<QPushButton*>(name);
  }

  void Press(const char* button, const std::string& expected) {
    Button(button)->click();
    Check(Status() == expected,
          std::string(button) + " shows \"" + expected + "\" (shown: \"" + Status() + "\")");
  }

  void Latency(const char* action, const std::string& text) {
    Clock::time_point event = events_.Last(action);
    auto it = std::find(history_.rbegin(), history_.rend(), text);
    if (event == Clock::time_point{} || it == history_.rend()) {
      std::printf("latency: no %s event seen\n", action);
      return;
    }
    auto at = static_cast<std::size_t>(history_.rend() - it - 1);
    std::printf(
        "latency: kernel %s event to \"%s\": %.1f ms (%.1f ms to the handler, %.1f ms in it)\n",
        action, text.c_str(), Ms(times_[at] - event), Ms(entered_[at] - event),
        Ms(times_[at] - entered_[at]));
  }

  // The window as it is now, as a PNG on one console line (the README's picture of the utility
  // in use comes from here).
  void Screenshot() {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    toolkit_.Window(*form_)->grab().save(&buffer, "PNG");
    std::printf("E2E SCREENSHOT %s\n", png.toBase64().constData());
  }

  // One press against the raw feature round trip on the same device, and one listing of the
  // HID devices; printed, not judged.
  void MeasurePress() {
    std::vector<double> listing;
    for (int i = 0; i < 5; ++i) {
      auto t = Clock::now();
      devices_.List();
      listing.push_back(Ms(Clock::now() - t));
    }
    std::printf("latency: one listing of the HID devices %.1f ms (median of 5)\n", Median(listing));
    std::vector<double> press, raw;
    for (int i = 0; i < 20; ++i) {
      auto t = Clock::now();
      Button("STATE_ON")->click();
      press.push_back(Ms(Clock::now() - t));
    }
    std::string path;
    hid_device_info* all = hid_enumerate(0, 0);
    for (hid_device_info* d = all; d; d = d->next)
      if (d->manufacturer_string &&
          hid::WideToUtf16(d->manufacturer_string) == device::Widen(device::VENDOR_NAME_1))
        path = d->path;
    hid_free_enumeration(all);
    if (hid_device* h = path.empty() ? nullptr : hid_open_path(path.c_str())) {
      unsigned char report[9] = {0, device::CMD_SET_PORT, device::PORT_ON};
      for (int i = 0; i < 20; ++i) {
        auto t = Clock::now();
        hid_send_feature_report(h, report, 9);
        unsigned char answer[9] = {0};
        hid_get_feature_report(h, answer, 9);
        raw.push_back(Ms(Clock::now() - t));
      }
      hid_close(h);
    }
    std::printf(
        "latency: press %.2f ms, raw feature round trip %.2f ms (medians of 20), ratio %.2f\n",
        Median(press), Median(raw), Median(raw) > 0 ? Median(press) / Median(raw) : 0.0);
  }

  const char* module_;
  KernelEvents events_;
  forms::qt::QtToolkit toolkit_;
  hid::HidapiSystem devices_;
  std::unique_ptr<forms::TApplication> app_;
  TMain* form_ = nullptr;
  std::vector<std::string> history_;
  std::vector<Clock::time_point> times_;
  std::vector<Clock::time_point> entered_;  // when each handler began
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: e2e-driver VIRTUAL-MODULE [--qemu-exit]\n");
    return 2;
  }
  bool qemu_exit = argc > 2 && std::string(argv[2]) == "--qemu-exit";
  int status = Driver(argv[1]).Run();
  if (qemu_exit && ioperm(0xf4, 1, 1) == 0) outb(static_cast<unsigned char>(status), 0xf4);
  return status;
}
