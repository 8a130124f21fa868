#include "forms/qt/qt_toolkit.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFontDatabase>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>

#include <xcb/xcb.h>

#include <tuple>
#include <vector>

#include "forms/qt/status_accessible.h"

namespace forms::qt {

namespace {

char kProgramName[] = "QL502_Example";

// PostIdle's message, and the object that delivers it.
class IdleEvent : public QEvent {
 public:
  static QEvent::Type Kind() {
    static const auto kind = static_cast<QEvent::Type>(QEvent::registerEventType());
    return kind;
  }
  explicit IdleEvent(std::function<void()> m) : QEvent(Kind()), message(std::move(m)) {}
  std::function<void()> message;
};

class IdleReceiver : public QObject {
 public:
  explicit IdleReceiver(const loop::EventLoop& loop) : loop_(loop) {}
  bool event(QEvent* e) override {
    if (e->type() != IdleEvent::Kind()) return QObject::event(e);
    loop_.Deliver(static_cast<IdleEvent*>(e)->message);
    return true;
  }

 private:
  const loop::EventLoop& loop_;
};

QString Q(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
}

QColor Resolve(TColor color, const QPalette& system) {
  switch (color) {
    case TColor::clBtnFace:
      return system.color(QPalette::Button);
    case TColor::clBtnText:
      return system.color(QPalette::ButtonText);
    case TColor::clWindow:
      return system.color(QPalette::Base);
    case TColor::clWindowText:
      return system.color(QPalette::Text);
    case TColor::clBlack:
      return Qt::black;
    case TColor::clWhite:
      return Qt::white;
    case TColor::clTeal:
      return QColor(0x00, 0x80, 0x80);
  }
  return {};
}

// The face the description names; where it is missing, the first present of the common faces
// of its kind (chosen here: a missing face would cost a fallback search at every font match).
QFont MakeFont(const TFont& font) {
  QFont f;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  const QStringList present = QFontDatabase::families();
#else
  const QStringList present = QFontDatabase().families();
#endif
  for (const QString& face : {Q(font.Name), QString("Microsoft Sans Serif"), QString("DejaVu Sans"),
                              QString("Liberation Sans")}) {
    if (present.contains(face)) {
      f.setFamily(face);
      break;
    }
  }
  f.setStyleHint(QFont::SansSerif);
  if (font.Height < 0) f.setPixelSize(-font.Height);
  f.setBold(font.Bold);
  f.setItalic(font.Italic);
  f.setUnderline(font.Underline);
  f.setStrikeOut(font.StrikeOut);
  return f;
}

// The platform's small font, which its status bars use: the theme's smallest readable font where
// it has one smaller than its general font (KDE's small font), else the general font at Pango's
// "small" size, 5/6 of it, as GTK sets status texts. Each property is marked as set on the
// status line, so the window's font does not show through.
QFont StatusFont() {
  QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  QFont small = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont);
  if (!(small.pointSizeF() > 0 && small.pointSizeF() < general.pointSizeF())) {
    small = general;
    if (general.pointSizeF() > 0)
      small.setPointSizeF(general.pointSizeF() * 5 / 6);
    else
      small.setPixelSize(general.pixelSize() * 5 / 6);
  }
  small.setFamily(small.family());
  small.setWeight(small.weight());
  small.setItalic(small.italic());
  return small;
}

// A status bar with the top edge that the system's own status bars draw.
class StatusLine : public QStatusBar {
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

// Keeps a window centred on its area, frame included, while the window manager puts its frame
// on: under X11 the frame comes after the window is shown, and its size is known only then. Once
// the frame's size stops changing, the operator's own moves are left alone.
class Centring : public QObject {
 public:
  Centring(QWidget& window, TPosition position)
      : QObject(&window), window_(window), position_(position) {
    window.installEventFilter(this);
    Centre();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
        window_.frameGeometry().size() != centred_)
      Centre();
    return false;
  }

 private:
  void Centre() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area =
        position_ == TPosition::poDesktopCenter ? screen->virtualGeometry() : screen->geometry();
    QRect frame = window_.frameGeometry();
    centred_ = frame.size();
    frame.moveCenter(area.center());
    window_.move(frame.topLeft());
  }

  QWidget& window_;
  TPosition position_;
  QSize centred_;
};

// Ends the loop when the X server reports one of the windows destroyed by another client, so the
// utility is not left running without a window. (A closed X connection ends it in Qt itself.)
class DestroyedFromOutside : public QAbstractNativeEventFilter {
 public:
  explicit DestroyedFromOutside(const std::map<const TForm*, QWidget*>& windows)
      : windows_(windows) {}
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
#else
  bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
#endif
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_DESTROY_NOTIFY) return false;
    xcb_window_t gone = reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window;
    for (const auto& [form, window] : windows_)
      if (window->internalWinId() == gone) QCoreApplication::quit();
    return false;
  }

 private:
  const std::map<const TForm*, QWidget*>& windows_;
};

// Qt's messages while the QApplication is made: held back, replayed once it is made, dropped
// when it finds no display (the one fatal message there).
struct Starting {
  QtToolkit::NoDisplay no_display;
  std::vector<std::tuple<QtMsgType, QByteArray, QString>> held;
};
Starting* starting = nullptr;

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg && starting->no_display) starting->no_display();
  starting->held.emplace_back(type, context.category, text);
}

template <class Update>
class WidgetPeer : public Peer {
 public:
  explicit WidgetPeer(Update update) : update_(std::move(update)) { update_(); }
  void Changed() override { update_(); }

 private:
  Update update_;
};

template <class Update>
std::unique_ptr<Peer> MakePeer(Update update) {
  return std::make_unique<WidgetPeer<Update>>(std::move(update));
}

// The top-level window: owns the Qt widget tree, which goes with the form.
class WindowPeer : public Peer {
 public:
  WindowPeer(std::unique_ptr<QWidget> window, const TForm& form,
             std::map<const TForm*, QWidget*>& windows)
      : window_(std::move(window)), form_(form), windows_(windows) {
    windows_[&form_] = window_.get();
    Changed();
  }
  ~WindowPeer() override { windows_.erase(&form_); }
  void Changed() override { window_->setWindowTitle(Q(form_.Caption)); }

 private:
  std::unique_ptr<QWidget> window_;
  const TForm& form_;
  std::map<const TForm*, QWidget*>& windows_;
};

class QtWatch : public loop::Watch {
 public:
  explicit QtWatch(std::unique_ptr<QObject> object) : object_(std::move(object)) {}

 private:
  std::unique_ptr<QObject> object_;
};

}  // namespace

QtToolkit::QtToolkit(NoDisplay no_display) : argv_{kProgramName, nullptr} {
  Starting start{no_display, {}};
  starting = &start;
  QtMessageHandler previous = qInstallMessageHandler(HoldMessage);
  app_ = std::make_unique<QApplication>(argc_, argv_);
  qInstallMessageHandler(previous);
  starting = nullptr;
  for (const auto& [type, category, text] : start.held)
    qt_message_output(type, QMessageLogContext(nullptr, 0, nullptr, category.constData()), text);
  destroyed_ = std::make_unique<DestroyedFromOutside>(windows_);
  app_->installNativeEventFilter(destroyed_.get());
  // The name of the desktop entry: a Wayland compositor matches the window with the entry, and
  // so with its icon, by this name alone (X11 has the window class for that).
  QGuiApplication::setDesktopFileName(QStringLiteral(QL502_APP_ID));
}

QtToolkit::~QtToolkit() = default;

void QtToolkit::Post(std::function<void()> message) {
  QMetaObject::invokeMethod(
      app_.get(), [this, message = std::move(message)] { Deliver(message); }, Qt::QueuedConnection);
}

void QtToolkit::PostIdle(std::function<void()> message) {
  if (!idle_) idle_ = std::make_unique<IdleReceiver>(*this);
  QCoreApplication::postEvent(idle_.get(), new IdleEvent(std::move(message)), Qt::LowEventPriority);
}

std::unique_ptr<loop::Watch> QtToolkit::WatchReadable(int fd, std::function<void()> ready) {
  auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated,
                   [this, ready = std::move(ready)] { Deliver(ready); });
  return std::make_unique<QtWatch>(std::move(notifier));
}

std::unique_ptr<loop::Watch> QtToolkit::Repeat(std::chrono::milliseconds period,
                                               std::function<void()> tick) {
  auto timer = std::make_unique<QTimer>();
  QObject::connect(timer.get(), &QTimer::timeout,
                   [this, tick = std::move(tick)] { Deliver(tick); });
  timer->start(static_cast<int>(period.count()));
  return std::make_unique<QtWatch>(std::move(timer));
}

void QtToolkit::Realize(TForm& form) {
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (form.BorderIcons.SystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (form.BorderIcons.Minimize) flags |= Qt::WindowMinimizeButtonHint;
  if (form.BorderIcons.Maximize && form.BorderStyle == TBorderStyle::bsSizeable)
    flags |= Qt::WindowMaximizeButtonHint;
  InstallStatusAccessible();
  auto window = std::make_unique<QWidget>(nullptr, flags);
  QWidget* w = window.get();
  w->setObjectName(Q(form.Name));
  if (form.BorderStyle == TBorderStyle::bsSizeable)
    w->resize(form.ClientWidth, form.ClientHeight);
  else
    w->setFixedSize(form.ClientWidth, form.ClientHeight);

  QPalette palette = QApplication::palette();
  const QPalette system = palette;
  palette.setColor(QPalette::Window, Resolve(form.Color, system));
  palette.setColor(QPalette::WindowText, Resolve(form.Font.Color, system));
  w->setPalette(palette);
  w->setAutoFillBackground(true);
  w->setFont(MakeFont(form.Font));
  if (!form.Icon.empty()) {
    QPixmap pixmap;
    pixmap.loadFromData(form.Icon.data(), static_cast<uint>(form.Icon.size()));
    w->setWindowIcon(QIcon(pixmap));
    QApplication::setWindowIcon(QIcon(pixmap));
  }

  for (const auto& component : form.Components()) {
    if (auto* button = dynamic_cast<TButton*>(component.get())) {
      auto* b = new QPushButton(w);
      b->setObjectName(Q(button->Name));
      b->setGeometry(button->Bounds.Left, button->Bounds.Top, button->Bounds.Width,
                     button->Bounds.Height);
      // Enter presses it while it has the focus, and only then is it framed as the one Enter
      // presses: there is no default button.
      b->setAutoDefault(true);
      b->setFocusPolicy(Qt::StrongFocus);
      QObject::connect(b, &QPushButton::clicked,
                       [this, button] { Deliver([button] { button->Click(); }); });
      button->AttachPeer(MakePeer([b, button] { b->setText(Q(button->Caption)); }));
    } else if (auto* bar = dynamic_cast<TStatusBar*>(component.get())) {
      auto* s = new StatusLine(w);
      s->setObjectName(Q(bar->Name));
      s->setSizeGripEnabled(false);
      s->setFocusPolicy(Qt::NoFocus);
      s->setGeometry(bar->Bounds.Left, bar->Bounds.Top, bar->Bounds.Width, bar->Bounds.Height);
      s->setFont(StatusFont());  // the system's, not the window's
      QPalette text = s->palette();
      text.setColor(QPalette::WindowText, system.color(QPalette::ButtonText));
      s->setPalette(text);
      auto* label = new QLabel(s);
      label->setObjectName(Q(bar->Name + "Text"));
      label->setTextFormat(Qt::PlainText);
      label->setAutoFillBackground(true);  // opaque: a new text repaints the label alone
      s->addWidget(label, 1);
      // The label keeps the place the bar's layout gives it now: a label whose size may follow
      // its text makes every text change lay the bar out again, which measures the whole text
      // once more before it is painted.
      s->layout()->activate();
      label->setFixedSize(label->size());
      MakeStatusAnnouncer(*s);
      bar->AttachPeer(MakePeer([s, label, bar] {
        const QString shown = Q(bar->SimpleText());
        label->setText(shown);
        AnnounceStatus(*s, shown);
      }));
    }
  }

  std::vector<TControl*> tabs = form.TabOrderList();
  QWidget* previous = nullptr;
  for (TControl* control : tabs) {
    auto* current = w->findChild<QWidget*>(Q(control->Name));
    if (previous && current) QWidget::setTabOrder(previous, current);
    if (!previous && current) current->setFocus();  // the first in tab order has the focus
    previous = current;
  }

  form.AttachPeer(std::make_unique<WindowPeer>(std::move(window), form, windows_));
}

QWidget* QtToolkit::Window(const TForm& form) const {
  auto it = windows_.find(&form);
  return it == windows_.end() ? nullptr : it->second;
}

void QtToolkit::Show(TForm& form) {
  QWidget* w = Window(form);
  if (!w) return;
  if (w->isVisible()) return;
  if (form.Position != TPosition::poDesigned) new Centring(*w, form.Position);  // the window's
  w->show();
}

void QtToolkit::Run(TForm& main) {
  Show(main);
  app_->exec();
  stopping_ = false;  // this run has ended; a call left running beside it belongs to none
}

void QtToolkit::Close(TForm& form) {
  if (QWidget* w = Window(form)) w->close();
}

bool QtToolkit::Await(std::function<void()> work) {
  if (stopping_) return false;
  std::shared_ptr<loop::Aside> aside = loop::Aside::Start(std::move(work));
  if (aside->WaitFor(loop::Aside::kBriefly)) return true;
  QEventLoop nested;
  // Queued: the quit reaches the nested loop on this thread, and is dropped with it.
  if (aside->OnEnd([&nested] {
        QMetaObject::invokeMethod(&nested, &QEventLoop::quit, Qt::QueuedConnection);
      })) {
    Holding holding(*this);
    // Until the call has ended or the application quits (the window closed), which ends every
    // loop: the nested one returns then without the call having ended.
    nested.exec(QEventLoop::ExcludeSocketNotifiers);
  }
  aside->Forget();  // before `nested` goes
  if (aside->Done()) return true;
  stopping_ = true;
  return false;
}

void QtToolkit::ShowError(TForm* owner, const std::string& caption, const std::string& text) {
  QMessageBox box(QMessageBox::Critical, Q(caption), Q(text), QMessageBox::Ok,
                  owner ? Window(*owner) : nullptr);
  box.exec();
}

bool QtToolkit::OpenURL(TForm&, const std::string& url) {
  return QDesktopServices::openUrl(QUrl(Q(url)));
}

}  // namespace forms::qt
