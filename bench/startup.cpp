// startup-utility / startup-reference / startup-bare: start, show the window and exit once its
// status line has been painted, printing the peak resident memory (bench/run times the whole
// process). The utility is built exactly as app/main.cpp builds it. The reference is the same
// window written by hand with Qt Widgets, with none of our layers: the same four buttons, status
// bar, face, colours, icon and geometry. The bare one has a single button and a status bar.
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
#include "app/Unit.h"
#include "forms/qt/qt_toolkit.h"
#include "hid/hidapi/hidapi_system.h"
#endif
#ifdef QL502_BENCH_REFERENCE
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <span>
#include <string_view>

std::span<const unsigned char> EmbeddedResource(std::string_view name);

// The status bar with the top edge the utility draws.
class TopEdgedBar : public QStatusBar {
 public:
  using QStatusBar::QStatusBar;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QStatusBar::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawLine(0, 0, width() - 1, 0);
  }
};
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
#elif defined(QL502_BENCH_REFERENCE)
  QApplication app(argc, argv);
  QWidget window(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                              Qt::WindowMinimizeButtonHint);
  window.setWindowTitle("QL502_Example");
  window.setFixedSize(284, 183);
  QPalette palette = QApplication::palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  palette.setColor(QPalette::WindowText, QColor(0x00, 0x80, 0x80));
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  QFont font;  // the face named, else the first common one present, as the utility chooses
  for (const char* face :
       {"MS Sans Serif", "Microsoft Sans Serif", "DejaVu Sans", "Liberation Sans"}) {
    if (QFontDatabase::hasFamily(face)) {
      font.setFamily(face);
      break;
    }
  }
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(13);
  font.setBold(true);
  window.setFont(font);
  std::span<const unsigned char> icon = EmbeddedResource("MAINICON");
  QPixmap pixmap;
  pixmap.loadFromData(icon.data(), static_cast<uint>(icon.size()));
  window.setWindowIcon(QIcon(pixmap));

  TopEdgedBar bar(&window);
  bar.setGeometry(0, 164, 284, 19);
  bar.setSizeGripEnabled(false);
  // The platform's small font with each property its own, as the utility's status line has it:
  // the window's bold face does not show through.
  QFont small = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  small.setPointSizeF(small.pointSizeF() * 5 / 6);
  small.setFamily(small.family());
  small.setWeight(small.weight());
  small.setItalic(small.italic());
  bar.setFont(small);
  QLabel label("Программа запущена", &bar);
  label.setAutoFillBackground(true);
  bar.addWidget(&label, 1);
  label.installEventFilter(&watcher);
  QPushButton on("Включить!", &window), off("Выключить!", &window), read("Прочитать!", &window),
      www("Инфо", &window);
  on.setGeometry(8, 8, 129, 49);
  off.setGeometry(144, 8, 129, 49);
  read.setGeometry(8, 64, 265, 57);
  www.setGeometry(8, 128, 265, 25);
  for (QPushButton* b : {&on, &off, &read, &www}) b->setAutoDefault(true);
  QWidget::setTabOrder(&on, &off);
  QWidget::setTabOrder(&off, &read);
  QWidget::setTabOrder(&read, &www);
  on.setFocus();
  QRect frame = window.frameGeometry();
  frame.moveCenter(QGuiApplication::primaryScreen()->virtualGeometry().center());
  window.move(frame.topLeft());
  window.show();
  app.exec();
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
