#include "forms/qt/qt_toolkit.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>

namespace forms::qt {

namespace {

char kProgramName[] = "QL502_Example";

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

// A system font set on a child: each property marked as set, so the window's font does not
// show through it.
QFont SystemFont(const char* widget_class) {
  QFont f = QApplication::font(widget_class);
  f.setFamily(f.family());
  f.setPointSizeF(f.pointSizeF());
  f.setWeight(f.weight());
  f.setItalic(f.italic());
  return f;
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

class QtWatch : public Watch {
 public:
  explicit QtWatch(QObject* object) : object_(object) {}
  ~QtWatch() override { delete object_; }

 private:
  QObject* object_;
};

}  // namespace

QtToolkit::QtToolkit() : argv_{kProgramName, nullptr} {
  app_ = std::make_unique<QApplication>(argc_, argv_);
}

QtToolkit::~QtToolkit() = default;

void QtToolkit::Post(std::function<void()> message) {
  QMetaObject::invokeMethod(
      app_.get(), [this, message = std::move(message)] { Deliver(message); }, Qt::QueuedConnection);
}

std::unique_ptr<Watch> QtToolkit::WatchReadable(int fd, std::function<void()> ready) {
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated,
                   [this, ready = std::move(ready)] { Deliver(ready); });
  return std::make_unique<QtWatch>(notifier);
}

std::unique_ptr<Watch> QtToolkit::Repeat(std::chrono::milliseconds period,
                                         std::function<void()> tick) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [this, tick = std::move(tick)] { Deliver(tick); });
  timer->start(static_cast<int>(period.count()));
  return std::make_unique<QtWatch>(timer);
}

void QtToolkit::Realize(TForm& form) {
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (form.BorderIcons.SystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (form.BorderIcons.Minimize) flags |= Qt::WindowMinimizeButtonHint;
  if (form.BorderIcons.Maximize && form.BorderStyle == TBorderStyle::bsSizeable)
    flags |= Qt::WindowMaximizeButtonHint;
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
      b->setAutoDefault(false);
      b->setFocusPolicy(Qt::StrongFocus);
      QObject::connect(b, &QPushButton::clicked,
                       [this, button] { Deliver([button] { button->Click(); }); });
      button->AttachPeer(MakePeer([b, button] { b->setText(Q(button->Caption)); }));
    } else if (auto* bar = dynamic_cast<TStatusBar*>(component.get())) {
      auto* s = new QStatusBar(w);
      s->setObjectName(Q(bar->Name));
      s->setSizeGripEnabled(false);
      s->setFocusPolicy(Qt::NoFocus);
      s->setGeometry(bar->Bounds.Left, bar->Bounds.Top, bar->Bounds.Width, bar->Bounds.Height);
      s->setFont(SystemFont("QStatusBar"));  // the system's, not the window's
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
      bar->AttachPeer(MakePeer([label, bar] { label->setText(Q(bar->SimpleText())); }));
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
  auto center = [w, &form] {
    if (form.Position == TPosition::poDesigned) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = form.Position == TPosition::poDesktopCenter ? screen->virtualGeometry()
                                                             : screen->geometry();
    QRect frame = w->frameGeometry();
    frame.moveCenter(area.center());
    w->move(frame.topLeft());
  };
  center();
  w->show();
  QTimer::singleShot(0, w, center);  // again once the window manager has put on the frame
}

void QtToolkit::Run(TForm& main) {
  Show(main);
  app_->exec();
}

void QtToolkit::Close(TForm& form) {
  if (QWidget* w = Window(form)) w->close();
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
