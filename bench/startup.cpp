// startup-utility / startup-bare: start, show the window and exit once its status line has been
// painted, printing the peak resident memory (bench/run times the whole process). The utility
// is built exactly as app/main.cpp builds it; the bare one is a window of the same toolkit with
// one button and a status bar.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#ifdef QL502_BENCH_UTILITY
#include "Unit.h"
#include "forms/qt/qt_toolkit.h"
#include "hid/hidapi/hidapi_system.h"
#endif

namespace {

class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !done_) {
      done_ = true;
      QTimer::singleShot(0, [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak_rss_kb=%ld\n", usage.ru_maxrss);
        std::fflush(stdout);
        _exit(0);
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  FirstPaint watcher;
#ifdef QL502_BENCH_UTILITY
  (void)argc, (void)argv;
  forms::qt::QtToolkit toolkit;
  hid::HidapiSystem devices;
  forms::TApplication Application(toolkit);
  Application.Title = "QL502_Example";
  Application.CreateForm(Main, devices);
  toolkit.Window(*Main)->findChild<QLabel*>("StatusBarText")->installEventFilter(&watcher);
  Application.Run();
#else
  QApplication app(argc, argv);
  QWidget window;
  window.setFixedSize(284, 183);
  QPushButton button("Включить!", &window);
  button.setGeometry(8, 8, 129, 49);
  QStatusBar bar(&window);
  bar.setGeometry(0, 164, 284, 19);
  QLabel label("Программа запущена", &bar);
  bar.addWidget(&label, 1);
  label.installEventFilter(&watcher);
  window.show();
  app.exec();
#endif
  return 0;
}
