// The Qt window on the offscreen platform: what the operator sees and presses.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/Unit.h"
#include "device/status.h"
#include "forms/qt/qt_toolkit.h"
#include "hid/fake/fake.h"
#include "probe_form.h"

namespace {

forms::qt::QtToolkit* toolkit = nullptr;
std::vector<std::string> refusals;  // what the fake refused in the running test

// One started utility: the window built and shown, the loop not yet run.
struct Utility {
  explicit Utility(bool with_module) {
    devices.refused = [](const std::string& what) { refusals.push_back(what); };
    if (with_module) module = devices.Plug(hid::fake::SaneModule());
    app.Title = "QL502_Example";
    app.CreateForm(form, devices);
    toolkit->Show(*form);
    window = toolkit->Window(*form);
  }
  QPushButton* Button(const char* name) const { return window->findChild<QPushButton*>(name); }
  QString Status() const { return window->findChild<QLabel*>("StatusBarText")->text(); }

  hid::fake::FakeSystem devices;
  std::shared_ptr<hid::fake::FakeModule> module;
  forms::TApplication app{*toolkit};
  TMain* form = nullptr;
  QWidget* window = nullptr;
};

// A module that stops answering: the first transfer it is given blocks until the test opens
// the gate, on whatever thread makes it, as a transfer to a hung module waits out the kernel.
struct Gate {
  void Pass() {
    std::unique_lock lock(mutex);
    ++passing;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool Blocked() {
    std::lock_guard lock(mutex);
    return passing > 0 && !open;
  }
  std::mutex mutex;
  std::condition_variable changed;
  int passing = 0;
  bool open = false;
};

void Hang(hid::fake::FakeModule& module, const std::shared_ptr<Gate>& gate,
          hid::fake::Outcome then) {
  module.source = [gate, then, first = true]() mutable {
    if (std::exchange(first, false)) gate->Pass();
    return then;
  };
}

// The commands sent to a module, in order.
std::vector<int> Commands(const hid::fake::FakeModule& module) {
  std::vector<int> codes;
  for (const device::TReport& r : module.sent) codes.push_back(r[1]);
  return codes;
}

// The widgets that were painted or asked to lay out their children, by name, in order.
class Repaints : public QObject {
 public:
  Repaints() { qApp->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint || event->type() == QEvent::LayoutRequest)
      (event->type() == QEvent::Paint ? painted : laid_out) << watched->objectName();
    return QObject::eventFilter(watched, event);
  }
  QStringList painted, laid_out;
};

// Each new text a label is painted with, and how many listings the fake had made by then.
class PaintedTexts : public QObject {
 public:
  explicit PaintedTexts(QLabel* label, const hid::fake::FakeSystem* devices = nullptr)
      : label_(label), devices_(devices) {
    label_->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && label_->text() != texts.value(texts.size() - 1)) {
      texts << label_->text();
      listings << (devices_ ? devices_->listings : 0);
    }
    return QObject::eventFilter(watched, event);
  }
  QStringList texts;
  QList<int> listings;

 private:
  QLabel* label_;
  const hid::fake::FakeSystem* devices_;
};

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Every call that the fake refused fails the test that made it.
  void cleanup() {
    std::string all;
    for (const std::string& r : refusals) all += "the fake refused: " + r + "\n";
    refusals.clear();
    QVERIFY2(all.empty(), all.c_str());
  }

  void settingsOfTheWindow() {
    Utility u(false);
    QWidget* w = u.window;
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), QString("QL502_Example"));
    QCOMPARE(w->size(), QSize(284, 183));
    QCOMPARE(w->minimumSize(), w->maximumSize());  // the operator cannot resize it
    QVERIFY(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(w->windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w->font().bold());
    QCOMPARE(w->font().pixelSize(), 13);
    QVERIFY(!w->windowIcon().isNull());

    QCoreApplication::processEvents();  // the frame is known once the window is shown
    QScreen* screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    QPoint offset = w->frameGeometry().center() - screen->virtualGeometry().center();
    QVERIFY2(offset.manhattanLength() <= 1, "centred on the desktop, frame included");
  }

  // A Wayland compositor finds the window's desktop entry, and so its icon, by this name: the
  // entry the package installs, which names the icon the same.
  void desktopEntryOfTheWindow() {
    const QString name = QGuiApplication::desktopFileName();
    QVERIFY(!name.isEmpty());
    QFile entry(QL502_GENERATED_DIR "/" + name + ".desktop");
    QVERIFY2(entry.open(QIODevice::ReadOnly), qPrintable("no desktop entry " + entry.fileName()));
    QVERIFY(QString::fromUtf8(entry.readAll()).split('\n').contains("Icon=" + name));
  }

  void controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    QTest::newRow("STATE_ON") << "STATE_ON" << QRect(8, 8, 129, 49) << "Включить!";
    QTest::newRow("STATE_OFF") << "STATE_OFF" << QRect(144, 8, 129, 49) << "Выключить!";
    QTest::newRow("STATE_READ") << "STATE_READ" << QRect(8, 64, 265, 57) << "Прочитать!";
    QTest::newRow("WWW") << "WWW" << QRect(8, 128, 265, 25) << "Инфо";
  }
  void controls() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    Utility u(false);
    QPushButton* b = u.Button(name.toUtf8().constData());
    QVERIFY(b);
    QCOMPARE(b->geometry(), geometry);
    QCOMPARE(b->text(), caption);
    QVERIFY(b->isEnabled());
    QVERIFY(!b->isDefault());  // no default button
    QVERIFY(b->font().bold());
  }

  void statusBar() {
    Utility u(false);
    auto* bar = u.window->findChild<QStatusBar*>("StatusBar");
    QVERIFY(bar);
    QCOMPARE(bar->geometry(), QRect(0, 164, 284, 19));
    QVERIFY(!bar->isSizeGripEnabled());
    QCOMPARE(bar->focusPolicy(), Qt::NoFocus);
    QVERIFY(!u.window->findChild<QLabel*>("StatusBarText")->font().bold());  // the system's font
    QCOMPARE(u.Status(), QString("Программа запущена"));
    // A top edge that sets the bar off from the window, as the system's status bars have.
    QImage picture = bar->grab().toImage();
    QColor face = picture.pixelColor(picture.width() - 2, picture.height() / 2);
    for (int x = 0; x < picture.width(); x += picture.width() / 8)
      QVERIFY2(std::abs(picture.pixelColor(x, 0).value() - face.value()) >= 32,
               qPrintable(QString("no edge at x=%1").arg(x)));
    QCoreApplication::processEvents();
    QCOMPARE(u.Status(), QString("Программа запущена"));  // no module: it stays
  }

  void tabOrderAndFocus() {
    Utility u(false);
    QCOMPARE(u.window->focusWidget(), u.Button("STATE_ON"));
    QWidget* w = u.Button("STATE_ON");
    QStringList chain;
    for (int i = 0; i < 4; ++i, w = w->nextInFocusChain()) {
      while (w->focusPolicy() == Qt::NoFocus) w = w->nextInFocusChain();
      chain << w->objectName();
    }
    QCOMPARE(chain, QStringList({"STATE_ON", "STATE_OFF", "STATE_READ", "WWW"}));
  }

  void aModuleAtStartIsAnnouncedFromTheLoop() {
    Utility u(true);
    QCOMPARE(u.Status(), QString("Программа запущена"));  // FormCreate first
    QCoreApplication::processEvents();
    QCOMPARE(u.Status(), QString("USB-устройство ID=1234 подключено"));
  }

  void onAndOffByClicks() {
    Utility u(true);
    QCoreApplication::processEvents();
    QTest::mouseClick(u.Button("STATE_ON"), Qt::LeftButton);
    QCOMPARE(u.Status(), QString("Нагрузка включена"));
    QCOMPARE(u.module->port, std::uint8_t{0x00});
    QTest::mouseClick(u.Button("STATE_OFF"), Qt::LeftButton);
    QCOMPARE(u.Status(), QString("Нагрузка отключена"));
    QCOMPARE(u.module->port, std::uint8_t{0x19});
  }

  void readShowsThePortValue_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("status");
    QTest::newRow("0x19") << 0x19 << "Нагрузка отключена";
    for (int v : {0x00, 0x01, 0x18, 0x1A, 0xFF})
      QTest::addRow("0x%02X", v) << v << "Нагрузка включена";
  }
  void readShowsThePortValue() {
    QFETCH(int, port);
    QFETCH(QString, status);
    Utility u(true);
    QCoreApplication::processEvents();
    u.module->port = static_cast<std::uint8_t>(port);
    QTest::mouseClick(u.Button("STATE_READ"), Qt::LeftButton);
    QCOMPARE(u.Status(), status);
  }

  void noticesArriveThroughTheLoop() {
    Utility u(true);
    QCoreApplication::processEvents();
    u.devices.Unplug(u.module);
    u.devices.Notify();
    QTRY_COMPARE(u.Status(), QString("USB-устройство извлечено"));
    u.devices.Plug(u.module);
    u.devices.Notify();
    QTRY_COMPARE(u.Status(), QString("USB-устройство ID=1234 подключено"));
  }

  // The arrival's text comes from its notice and is painted before the listing that follows
  // the notices is read: the listing costs the user nothing.
  void anArrivalIsPaintedBeforeTheReconciliationListing() {
    Utility u(false);
    QTRY_COMPARE(u.devices.listings, 1);  // start-up
    PaintedTexts painted(u.window->findChild<QLabel*>("StatusBarText"), &u.devices);
    u.devices.Arrive(hid::fake::SaneModule());
    QTRY_COMPARE(u.devices.listings, 2);
    QTRY_VERIFY(painted.texts.contains("USB-устройство ID=1234 подключено"));
    qsizetype at = painted.texts.indexOf("USB-устройство ID=1234 подключено");
    QCOMPARE(painted.listings.at(at), 1);
  }

  // Keys and clicks through the window system, as the operator gives them: Enter and Space press
  // whichever button has the focus, however it got there, and only that one is framed as the
  // one Enter presses: no frame stays behind.
  void enterAndSpacePressTheFocusedButton() {
    Utility u(false);
    QStringList pressed;
    for (forms::TButton* b : {u.form->STATE_ON, u.form->STATE_OFF, u.form->STATE_READ, u.form->WWW})
      b->OnClick.Bind(
          [&pressed, b](forms::TObject*) { pressed << QString::fromStdString(b->Name); });
    QWindow* window = u.window->windowHandle();
    QVERIFY(window);
    auto framed = [&u] {
      QStringList names;
      for (QPushButton* b : u.window->findChildren<QPushButton*>())
        if (b->isDefault()) names << b->objectName();
      return names;
    };

    QTest::keyClick(window, Qt::Key_Return);  // at start-up, before any Tab
    QCOMPARE(pressed, QStringList({"STATE_ON"}));
    QTest::keyClick(window, Qt::Key_Tab);
    QTest::keyClick(window, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), u.Button("STATE_READ"));
    QCOMPARE(framed(), QStringList({"STATE_READ"}));
    QTest::keyClick(window, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(pressed, QStringList({"STATE_ON", "STATE_READ"}));

    QTest::mouseClick(window, Qt::LeftButton, {}, u.Button("STATE_OFF")->geometry().center());
    QCOMPARE(QApplication::focusWidget(), u.Button("STATE_OFF"));
    QCOMPARE(framed(), QStringList({"STATE_OFF"}));
    QTest::keyClick(window, Qt::Key_Return);
    QTest::keyClick(window, Qt::Key_Space);
    QCOMPARE(pressed,
             QStringList({"STATE_ON", "STATE_READ", "STATE_OFF", "STATE_OFF", "STATE_OFF"}));
  }

  // Every status text whole on the line, with at least the left margin to spare on the right, in
  // the platform's small font, at the scale the test runs at (QT_SCALE_FACTOR, if set). Measured
  // in device pixels: the columns where the bar's picture with the text differs from it empty.
  void everyStatusTextShowsWholeWithEqualMargins() {
    Utility u(false);
    auto* bar = u.window->findChild<QStatusBar*>("StatusBar");
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
      QCOMPARE(u.window->devicePixelRatioF(), qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
    auto picture = [&](const char* text) {
      u.form->StatusBar->SetSimpleText(text);
      return bar->grab().toImage();
    };
    QImage empty = picture("");
    for (const status::TextInfo& row : status::Texts()) {
      // The connection text with the longest ID.
      std::string shown = row.text == status::CONNECTED_BEFORE_ID ? status::Connected(4294967295u)
                                                                  : std::string(row.text);
      const char* text = shown.c_str();
      QImage with = picture(text);
      QCOMPARE(with.size(), empty.size());
      int first = -1, last = -1;
      for (int x = 0; x < with.width(); ++x)
        for (int y = 0; y < with.height(); ++y)
          if (with.pixel(x, y) != empty.pixel(x, y)) {
            if (first < 0) first = x;
            last = x;
          }
      QVERIFY2(first > 0, text);
      QVERIFY2(with.width() - 1 - last >= first, qPrintable(QString("%1: inked from %2 to %3 of %4")
                                                                .arg(text)
                                                                .arg(first)
                                                                .arg(last)
                                                                .arg(with.width())));
    }
  }

  // A new status text is painted by its label alone: nothing is laid out again, and neither
  // the bar nor the window is painted under it.
  void aNewStatusTextRepaintsItsLabelAlone() {
    Utility u(true);
    auto* label = u.window->findChild<QLabel*>("StatusBarText");
    {
      // The first paints done: the whole window's (one pass paints all of its widgets), and the
      // label's with the arrival's text.
      PaintedTexts first(label);
      Repaints window;
      QTRY_VERIFY(first.texts.contains("USB-устройство ID=1234 подключено") &&
                  window.painted.contains(u.window->objectName()));
    }
    // And what they posted: the first announcement shows its widget, which lays out and paints
    // the bar once. A transfer that ends at once runs no loop of its own that would take it.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const QRect place = label->geometry();
    Repaints repaints;
    u.Button("STATE_ON")->click();
    QTRY_VERIFY(repaints.painted.contains("StatusBarText"));
    QCoreApplication::processEvents();
    QCOMPARE(repaints.painted, QStringList{"StatusBarText"});
    QCOMPARE(repaints.laid_out, QStringList{});
    QCOMPARE(label->geometry(), place);
  }

  void anEscapingExceptionShowsTheBoxAndTheLoopGoesOn() {
    forms::TApplication app(*toolkit);
    app.Title = "QL502_Example";
    TProbe* probe = nullptr;
    app.CreateForm(probe, kProbeForm);
    toolkit->Show(*probe);
    QString title, text;
    QTimer::singleShot(0, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        title = box->windowTitle();
        text = box->text();
        box->accept();
      }
    });
    QTest::mouseClick(toolkit->Window(*probe)->findChild<QPushButton*>("Go"), Qt::LeftButton);
    QCOMPARE(title, QString("QL502_Example"));
    QCOMPARE(text, QString("Деление на ноль"));
    bool later = false;
    toolkit->Post([&] { later = true; });
    QCoreApplication::processEvents();
    QVERIFY(later);
  }

  // While an exchange waits for a module that does not answer, the window goes on painting, and
  // the clicks made meanwhile wait: each runs afterwards, whole and in order.
  void aHangingModuleFreezesNeitherPaintingNorTheOrderOfClicks() {
    Utility u(true);
    QCoreApplication::processEvents();
    QCOMPARE(u.Status(), QString("USB-устройство ID=1234 подключено"));
    u.module->sent.clear();
    u.module->trace.clear();
    auto gate = std::make_shared<Gate>();
    Hang(*u.module, gate, hid::fake::Outcome::Real());
    Repaints repaints;
    bool inside = false;
    QString status_inside;
    QTimer::singleShot(0, [&] {
      QTRY_VERIFY(gate->Blocked());  // the loop runs while the write waits
      inside = true;
      u.window->update();
      QTRY_VERIFY(repaints.painted.contains("Main"));
      QTest::mouseClick(u.Button("STATE_READ"), Qt::LeftButton);
      QTest::mouseClick(u.Button("STATE_OFF"), Qt::LeftButton);
      status_inside = u.Status();
      gate->Open();
    });
    QTest::mouseClick(u.Button("STATE_ON"), Qt::LeftButton);
    QVERIFY(inside);
    QCOMPARE(status_inside, QString("USB-устройство ID=1234 подключено"));  // nothing ran
    // The press under way ended before the held ones began, each one exchange under the lock.
    QCOMPARE(u.module->trace, std::string("LWRULWRULWRU"));
    QCOMPARE(Commands(*u.module),
             (std::vector<int>{device::CMD_SET_PORT, device::CMD_GET_PORT, device::CMD_SET_PORT}));
    QCOMPARE(u.Status(), QString("Нагрузка отключена"));
    QCOMPARE(u.module->port, std::uint8_t{0x19});
  }

  // Closing the window while an exchange waits ends the loop without waiting for the module;
  // the connection stays with the transfer until that ends, then goes.
  void closingDuringAHangingExchangeEndsTheLoopAtOnce() {
    hid::fake::FakeSystem devices;  // outlives the window: the transfer left running reaches it
    devices.refused = [](const std::string& what) { refusals.push_back(what); };
    std::shared_ptr<hid::fake::FakeModule> module = devices.Plug(hid::fake::SaneModule());
    auto app = std::make_unique<forms::TApplication>(*toolkit);
    TMain* form = nullptr;
    app->CreateForm(form, devices);
    toolkit->Show(*form);
    QWidget* window = toolkit->Window(*form);
    QCoreApplication::processEvents();
    module->trace.clear();
    auto gate = std::make_shared<Gate>();
    Hang(*module, gate, hid::fake::Outcome::Fail());
    bool clicked = false;
    toolkit->Post([&] {
      QTimer::singleShot(0, [&] {
        QTRY_VERIFY(gate->Blocked());
        window->close();  // as the close button does
      });
      QTest::mouseClick(window->findChild<QPushButton*>("STATE_ON"), Qt::LeftButton);
      clicked = true;
    });
    app->Run();
    QVERIFY(clicked);
    QVERIFY(gate->Blocked());  // the loop ended while the transfer still waited
    // One write, left running: no second attempt, and the lock is not released under it.
    QCOMPARE(module->trace, std::string("LW"));
    gate->Open();
    app.reset();  // the window and its device objects go; the transfer keeps its connection
    QTRY_COMPARE(module->connections, 0);
  }

  void closingEndsTheLoopAndReleasesTheModuleQuietly() {
    auto u = std::make_unique<Utility>(true);
    QString at_close;
    toolkit->Post([&] {
      at_close = u->Status();  // posted after the controller's notice, so handled after it
      u->form->Close();
    });
    u->app.Run();
    QCOMPARE(at_close, QString("USB-устройство ID=1234 подключено"));
    QCOMPARE(u->Status(), at_close);  // closing writes nothing
    std::shared_ptr<hid::fake::FakeModule> module = u->module;
    QCOMPARE(module->connections, 1);
    u.reset();
    QCOMPARE(module->connections, 0);
  }
};

int main(int argc, char** argv) {
  forms::qt::QtToolkit qt;
  toolkit = &qt;
  WindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
