// The end-to-end driver, run as root inside the test guest: the real utility (Qt offscreen,
// hidapi on hidraw, the libudev device-change source) against virtual modules on the kernel's
// USB stack, driven through its buttons. Prints one "ok"/"not ok" line per check, the measured
// latencies, and ends with "E2E RESULT: PASS" or "E2E RESULT: FAIL". With --bench it takes the
// guest's figures instead (bench/run): "bench NAME VALUE..." lines, in milliseconds.
// With --mqtt-only it runs only ql502-mqtt's checks (tests/e2e/mqtt_checks.sh), or with --bench
// too only its figures.
//   e2e-driver VIRTUAL-MODULE [--qemu-exit] [--bench ARRIVAL-FLOOR | --mqtt-only]
#include <QApplication>
#include <QBuffer>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <hidapi.h>
#include <libudev.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Unit.h"
#include "bench/paints.h"
#include "device/device.h"
#include "device/status.h"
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

// A program of the guest with its standard output read line by line; stopped (SIGTERM) and
// waited for when it goes.
class Child {
 public:
  Child(const char* program, std::vector<std::string> args) {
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
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (out_) fclose(out_);
    out_ = nullptr;
  }
  // Reads up to the next line that contains `text`, which it gives back; empty at the end.
  std::string WaitLine(const char* text) {
    char line[256];
    while (out_ && std::fgets(line, sizeof line, out_))
      if (std::strstr(line, text)) return line;
    return {};
  }
  void Signal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// A virtual module process: plugged in when started, unplugged when stopped.
class VirtualModule : public Child {
 public:
  VirtualModule(const char* program, std::vector<std::string> args)
      : Child(program, std::move(args)), plugged_(!WaitLine("plugged in").empty()) {}
  bool Plugged() const { return plugged_; }
  // Unplugs without waiting for the program to end, so the loop runs meanwhile.
  void Unplug() const { Signal(SIGTERM); }
  // Unplugs and plugs in again.
  bool Replug() {
    Signal(SIGUSR1);
    return !WaitLine("unplugged").empty() && !WaitLine("plugged in").empty();
  }

 private:
  bool plugged_;
};

// The arrival floor program, started before a plug-in of its own: it waits for the plug-in's
// event, opens the node, makes the identification exchanges and says when it was done, then
// when it saw the node's removal.
class Floor : public Child {
 public:
  explicit Floor(const char* program) : Child(program, {}), ready_(!WaitLine("ready").empty()) {}
  bool Ready() const { return ready_; }
  // When the exchanges were done, and when the removal was seen; the epoch where it failed.
  Clock::time_point Done() { return Time("done"); }
  Clock::time_point Removed() { return Time("removed"); }

 private:
  Clock::time_point Time(const char* what) {
    long long ns = 0;
    if (std::sscanf(WaitLine(what).c_str(), "%*s %lld", &ns) != 1) return {};
    return Clock::time_point(std::chrono::nanoseconds(ns));  // both are CLOCK_MONOTONIC
  }

  bool ready_;
};

// Other HID devices in the guest, made through uhid: the kernel lists them as USB HID devices
// with nodes of their own, and nothing opens them.
class OtherHidDevices {
 public:
  explicit OtherHidDevices(int count) {
    static const unsigned char descriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
                                               0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
                                               0x95, 0x08, 0x09, 0x01, 0xB1, 0x02, 0xC0};
    for (int i = 0; i < count; ++i) {
      int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
      if (fd < 0) break;
      uhid_event e{};
      e.type = UHID_CREATE2;
      std::snprintf(reinterpret_cast<char*>(e.u.create2.name), sizeof e.u.create2.name,
                    "Another Maker device %d", i);
      e.u.create2.rd_size = sizeof descriptor;
      e.u.create2.bus = 0x03;  // BUS_USB
      e.u.create2.vendor = 0x1234;
      e.u.create2.product = static_cast<__u32>(i);
      std::memcpy(e.u.create2.rd_data, descriptor, sizeof descriptor);
      if (write(fd, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) {
        close(fd);
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~OtherHidDevices() {
    for (int fd : fds_) close(fd);  // closing destroys the device
  }
  int Count() const { return static_cast<int>(fds_.size()); }

 private:
  std::vector<int> fds_;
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

    std::string bin(module_, std::strrchr(module_, '/') + 1);
    SharedModule(bin);
    HangingModule();  // the last of the window's: its loop ends with it

    form_ = nullptr;
    app_.reset();

    // ql502ctl against the same kernel, from its own script beside the programs.
    other.reset();
    wrong.reset();
    std::string checks = "sh " + bin + "ctl_checks.sh " + module_ + " " + bin + "ql502ctl";
    Check(std::system(checks.c_str()) == 0, "ql502ctl's checks");
    std::string hanging =
        "sh " + bin + "lock_checks.sh hanging " + module_ + " " + bin + "ql502ctl";
    Check(std::system(hanging.c_str()) == 0, "ql502ctl with a module that hangs");
    return MqttChecks();
  }

  // ql502-mqtt against the same kernel and a broker in the guest, or its figures; alone with
  // --mqtt-only.
  int MqttChecks(bool bench = false) {
    Mqtt(bench);
    std::printf("E2E RESULT: %s (%d failed)\n", failures ? "FAIL" : "PASS", failures);
    return failures ? 1 : 0;
  }

  // One module, many programs: 8 ql502ctl processes of 50 commands each while the window is
  // clicked, on, off, read in turn. Every exchange holds the module's lock, so on the wire each
  // request is followed by its answer before the next request: an answer taken by another
  // process's request would show as two requests in a row.
  void SharedModule(const std::string& bin) {
    const std::string wire = "/tmp/shared_wire", result = "/tmp/shared_result";
    std::remove(wire.c_str());
    std::remove(result.c_str());
    auto shared = Plug({"--id", "500", "--log", wire});
    Check(WaitText("USB-устройство ID=500 подключено"), "the module the programs share is taken");
    std::string run =
        "sh " + bin + "lock_checks.sh concurrent " + bin + "ql502ctl 8 50 " + result + " &";
    Check(std::system(run.c_str()) == 0, "8 ql502ctl loops start");
    const char* buttons[] = {"STATE_ON", "STATE_OFF", "STATE_READ"};
    int clicks = 0, confirmed = 0;
    auto end = Clock::now() + std::chrono::minutes(6);
    while (access(result.c_str(), F_OK) != 0 && Clock::now() < end) {
      const char* button = buttons[clicks++ % 3];
      Button(button)->click();
      std::string s = Status();
      bool ok = button == buttons[0]   ? s == status::LOAD_ON
                : button == buttons[1] ? s == status::LOAD_OFF
                                       : s == status::LOAD_ON || s == status::LOAD_OFF;
      if (ok) ++confirmed;
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    std::ifstream in(result);
    std::string codes;
    std::getline(in, codes);
    Check(codes == "codes: 400 0 ",
          "400 ql502ctl commands beside the window, every one exit 0 (" + codes + ")");
    Check(clicks > 0 && confirmed == clicks, std::to_string(confirmed) + " of " +
                                                 std::to_string(clicks) +
                                                 " clicks meanwhile confirmed");
    shared->Stop();
    Check(WaitText("USB-устройство извлечено"), "the shared module's removal");

    std::ifstream log(wire);
    std::string line, previous;
    int requests = 0, answers = 0, interleaved = 0;
    while (std::getline(log, line)) {
      std::string what = line.substr(line.find(' ') + 1, 4);
      if (what != "set " && what != "get ") continue;
      (what == "set " ? requests : answers)++;
      if (what == previous) ++interleaved;
      previous = what;
    }
    std::printf("latency: %d requests and %d answers on the wire, %d clicks\n", requests, answers,
                clicks);
    Check(requests >= 400 * 3 && answers == requests, "each request on the wire has one answer (" +
                                                          std::to_string(requests) + " requests, " +
                                                          std::to_string(answers) + " answers)");
    Check(interleaved == 0, "no request came between another one and its answer (" +
                                std::to_string(interleaved) + " did)");
  }

  // A module that stops answering in the middle of a press: the window keeps painting and
  // moving while the read waits out the kernel's time-out, and closing it ends the loop at once.
  void HangingModule() {
    auto hung = Plug({"--id", "600", "--hang-after", "2"});  // after the identification
    Check(WaitText("USB-устройство ID=600 подключено"), "a module that will hang is taken");
    QWidget* window = toolkit_.Window(*form_);
    struct Frames : QObject {
      bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && asked != Clock::time_point{}) {
          delays.push_back(Ms(Clock::now() - asked));
          asked = {};
        }
        if (event->type() == QEvent::Move) ++moves;
        return QObject::eventFilter(watched, event);
      }
      Clock::time_point asked{};
      std::vector<double> delays;
      int moves = 0;
    } frames;
    window->installEventFilter(&frames);
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      if (frames.asked != Clock::time_point{}) return;
      frames.asked = Clock::now();
      window->update();
      window->move(window->x() + 1, window->y());
    });
    Clock::time_point pressed{}, closed{}, returned{};
    QTimer::singleShot(2000, [&] {
      closed = Clock::now();
      window->close();  // as the close button does
    });
    toolkit_.Post([&] {
      ticker.start(100);
      pressed = Clock::now();
      Button("STATE_ON")->click();
      returned = Clock::now();
    });
    app_->Run();
    Clock::time_point ended = Clock::now();
    ticker.stop();
    window->removeEventFilter(&frames);
    double worst =
        frames.delays.empty() ? -1 : *std::max_element(frames.delays.begin(), frames.delays.end());
    std::printf(
        "latency: hanging module, %zu paints in %.0f ms of the press, the slowest %.1f ms "
        "after its request; %d moves; close to the loop's end %.1f ms\n",
        frames.delays.size(), Ms(closed - pressed), worst, frames.moves, Ms(ended - closed));
    Check(frames.delays.size() >= 10 && worst < 1000, "the window paints while the module hangs (" +
                                                          std::to_string(frames.delays.size()) +
                                                          " paints)");
    Check(frames.moves >= 10, "and moves (" + std::to_string(frames.moves) + " moves)");
    Check(returned != Clock::time_point{} && Ms(ended - closed) < 1000,
          "closing it during the hang ends the loop within 1 s");
    hung->Stop();  // the kernel fails the read left waiting: its thread ends, its connection too
  }

  // The guest's figures, each against its reference in the same run: plug-ins of the utility's
  // alternating with plug-ins of the floor program's own (a second opener of a node does not
  // sleep, so the two never share one), first alone, then with other HID devices present.
  int Bench(const char* floor) {
    Start();
    Settle();
    Rounds("arrival", floor, true);
    {
      auto module = Plug({"--id", "79"});
      Check(WaitText("USB-устройство ID=79 подключено"), "the module is taken");
      MeasureListing("listing");
    }
    Check(WaitText("USB-устройство извлечено"), "its removal");
    Settle();
    {
      OtherHidDevices others(20);
      Settle();
      std::printf("bench other_hid_devices %zu\n", devices_.List().size());
      MeasureListing("listing_many");
      Rounds("arrival_many", floor, false);
    }
    form_ = nullptr;
    app_.reset();
    // The bridge's figure, where bench/run brought its floor program along.
    std::string bin(module_, std::strrchr(module_, '/') + 1);
    if (access((bin + "mqtt-floor").c_str(), X_OK) == 0) Mqtt(true);
    std::printf("E2E RESULT: %s (%d failed)\n", failures ? "FAIL" : "PASS", failures);
    return failures ? 1 : 0;
  }

 private:
  void Mqtt(bool bench) {
    std::string bin(module_, std::strrchr(module_, '/') + 1);
    std::string checks = "sh " + bin + "mqtt_checks.sh " + (bench ? "--bench " : "") + module_ +
                         " " + bin + "ql502-mqtt " + bin + (bench ? "mqtt-floor" : "ql502ctl");
    Check(std::system(checks.c_str()) == 0, bench ? "ql502-mqtt's figure" : "ql502-mqtt's checks");
  }

  void Rounds(const char* name, const char* floor, bool press) {
    for (int i = 0; i < 9; ++i) {
      auto module = Plug({"--id", "77"});
      Check(WaitText("USB-устройство ID=77 подключено"), "the module is taken");
      double arrival = SinceEvent("add", "USB-устройство ID=77 подключено");
      if (press && i == 0) MeasurePressUsb();
      module->Unplug();
      Check(WaitText("USB-устройство извлечено"), "its removal");
      std::printf("bench removal %.2f\n", SinceEvent("remove", "USB-устройство извлечено"));
      Settle();  // each plug-in comes to a guest at rest

      // Of another maker, so that the utility never opens it; its loop does not run until the
      // floor program is done.
      Floor bare(floor);
      Check(bare.Ready(), "the floor program listens");
      auto other = Plug({"--manufacturer", "Another Maker Inc.", "--id", "78"});
      Clock::time_point done = bare.Done();
      Check(done != Clock::time_point{}, "the floor program identified its plug-in");
      std::printf("bench %s %.2f %.2f\n", name, arrival, Ms(done - events_.Last("add")));
      other->Unplug();
      Clock::time_point removed = bare.Removed();
      if (removed != Clock::time_point{})
        std::printf("bench removal_floor %.2f\n", Ms(removed - events_.Last("remove")));
      Settle();
    }
  }

  // What one reconciliation listing costs (it comes after the arrival's text, once the loop is
  // idle): the median of 21.
  void MeasureListing(const char* name) {
    std::vector<double> ms;
    for (int i = 0; i < 21; ++i) {
      auto t = Clock::now();
      devices_.List();
      ms.push_back(Ms(Clock::now() - t));
    }
    std::sort(ms.begin(), ms.end());
    std::printf("bench %s %.2f\n", name, ms[ms.size() / 2]);
  }

  // One press through the window, the text alternating and painted before the next, against a
  // raw hidapi round trip pair on the same node, interleaved; and the press up to the end of its
  // handler (the transfers and the text set), before the paint.
  void MeasurePressUsb() {
    std::string path;
    hid_device_info* all = hid_enumerate(0, 0);
    for (hid_device_info* d = all; d; d = d->next)
      if (d->manufacturer_string &&
          hid::WideToUtf16(d->manufacturer_string) == device::Widen(device::VENDOR_NAME_1))
        path = d->path;
    hid_free_enumeration(all);
    hid_device* raw = path.empty() ? nullptr : hid_open_path(path.c_str());
    Check(raw != nullptr, "a second connection to the module for the raw round trips");
    if (!raw) return;
    Paints paints(toolkit_.Window(*form_)->findChild<QLabel*>("StatusBarText"));
    for (int i = 0; i < 40; ++i) {
      int before = paints.count;
      auto t = Clock::now();
      Button(i % 2 ? "STATE_OFF" : "STATE_ON")->click();
      double handler = Ms(Clock::now() - t);
      bool painted = paints.Await(before);
      double press = Ms(Clock::now() - t);
      unsigned char report[9] = {0, device::CMD_SET_PORT, device::PORT_ON}, answer[9] = {0};
      t = Clock::now();
      bool ok = hid_send_feature_report(raw, report, 9) == 9 &&
                hid_get_feature_report(raw, answer, 9) == 9;
      double round_trip = Ms(Clock::now() - t);
      if (painted && ok)
        std::printf("bench press_usb %.3f %.3f %.3f\n", press, round_trip, handler);
    }
    hid_close(raw);
  }

  // Milliseconds from the kernel's last event of this action to the last time a handler left
  // this text; negative when either is missing.
  double SinceEvent(const char* action, const std::string& text) {
    Clock::time_point event = events_.Last(action);
    std::size_t at = LastText(text);
    if (event == Clock::time_point{} || at == history_.size()) return -1;
    return Ms(times_[at] - event);
  }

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
    c->OnArrival = [this](hid::TJvHidDevice* d) {
      entered_.push_back(Clock::now());
      form_->USB_CONNECT(d);
      Record();
    };
    c->OnRemoval = [this](hid::TJvHidDevice* d) {
      form_->USB_DISCONNECT(d);
      Record();
    };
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
    std::size_t at = LastText(text);
    if (event == Clock::time_point{} || at == history_.size()) {
      std::printf("latency: no %s event seen\n", action);
      return;
    }
    std::printf(
        "latency: kernel %s event to \"%s\": %.1f ms (%.1f ms to the handler, %.1f ms in it)\n",
        action, text.c_str(), Ms(times_[at] - event), Ms(entered_[at] - event),
        Ms(times_[at] - entered_[at]));
  }

  // Where a handler last left this text in the history; its size when none did.
  std::size_t LastText(const std::string& text) const {
    auto it = std::find(history_.rbegin(), history_.rend(), text);
    return it == history_.rend() ? history_.size()
                                 : static_cast<std::size_t>(history_.rend() - it - 1);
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
    std::fprintf(stderr,
                 "usage: e2e-driver VIRTUAL-MODULE [--qemu-exit] [--bench ARRIVAL-FLOOR | "
                 "--mqtt-only]\n");
    return 2;
  }
  bool qemu_exit = false, mqtt_only = false;
  const char* floor = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--qemu-exit") qemu_exit = true;
    if (std::string(argv[i]) == "--mqtt-only") mqtt_only = true;
    if (std::string(argv[i]) == "--bench" && i + 1 < argc) floor = argv[++i];
  }
  Driver driver(argv[1]);
  int status = mqtt_only ? driver.MqttChecks(floor != nullptr)
               : floor   ? driver.Bench(floor)
                         : driver.Run();
  if (qemu_exit && ioperm(0xf4, 1, 1) == 0) outb(static_cast<unsigned char>(status), 0xf4);
  return status;
}
