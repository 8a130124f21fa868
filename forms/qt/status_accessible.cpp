#include "forms/qt/status_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>

namespace forms::qt {

namespace {

constexpr char kAnnouncerSuffix[] = "Announcer";

// The bar alone carries the text; the label inside it only paints it, so it is no child of its
// own for a screen reader to read twice. The text is kept as the widget's accessible name.
class StatusBarAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit StatusBarAccessible(QWidget* bar) : QAccessibleWidget(bar, QAccessible::StatusBar) {}

  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  using QAccessibleWidget::text;  // the name, by QAccessible::Text
  QString text(int start, int end) const override {
    const QString all = widget()->accessibleName();
    if (end < 0 || end > all.size()) end = static_cast<int>(all.size());
    if (start < 0 || start > end) return {};
    return all.mid(start, end - start);
  }
  int characterCount() const override {
    return static_cast<int>(widget()->accessibleName().size());
  }
  // Read-only text with no caret and no selection.
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }
};

// Speaks the status text that stands once a handler is done. A screen reader presents text
// changes only of the object with the focus, which the status bar never has; what it presents
// of any object is a notification being shown. So each announcement names this empty, focusless
// widget with the text and tells that it is shown anew. It is made visible once, at the first
// announcement, and then stays (a widget shown or hidden makes its window lay out again).
class Announcer : public QWidget {
 public:
  Announcer(QStatusBar& bar, QWidget& window) : QWidget(&window), bar_(bar) {
    setObjectName(bar.objectName() + QLatin1String(kAnnouncerSuffix));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 0, 0);
    setVisible(false);  // explicitly: showing the window does not show it, only an announcement
  }

  // Once the loop is reached again: the handler's last text, not each one it wrote.
  void Schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { Announce(); }, Qt::QueuedConnection);
  }

 private:
  void Announce() {
    scheduled_ = false;
    setAccessibleName(bar_.accessibleName());
    if (isHidden()) {
      show();  // which tells of it
      return;
    }
    QAccessibleEvent gone(this, QAccessible::ObjectHide);
    QAccessible::updateAccessibility(&gone);
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
  }

  QStatusBar& bar_;
  bool scheduled_ = false;
};

Announcer* AnnouncerOf(QStatusBar& bar) {
  QWidget* window = bar.window();
  return static_cast<Announcer*>(window->findChild<QWidget*>(
      bar.objectName() + QLatin1String(kAnnouncerSuffix), Qt::FindDirectChildrenOnly));
}

QAccessibleInterface* Factory(const QString& class_name, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (class_name == QLatin1String("QStatusBar")) return new StatusBarAccessible(widget);
  if (class_name != QLatin1String("QWidget")) return nullptr;  // Qt's own classes keep theirs
  if (dynamic_cast<Announcer*>(widget))
    return new QAccessibleWidget(widget, QAccessible::Notification);
  // A plain top-level widget is the application's window: a frame named by its title.
  if (widget->isWindow()) return new QAccessibleWidget(widget, QAccessible::Window);
  return nullptr;
}

// Tells of `window` as its activation does: the window active, then what has the focus in it.
void TellActive(QWidget& window) {
  QAccessible::State active;
  active.active = true;
  QAccessibleStateChangeEvent activated(&window, active);
  QAccessible::updateAccessibility(&activated);
  if (QWidget* focus = window.focusWidget()) {
    QAccessibleEvent focused(focus, QAccessible::Focus);
    QAccessible::updateAccessibility(&focused);
  }
}

// The platform's bridge tells assistive technology of the activations it sees. On a busy machine
// the window manager may activate the window while the bridge is still reaching its bus: that
// activation is lost, and a screen reader that was already running never hears of the window.
// So once the bridge is up, a window that is already active is told of as its activation would
// have been. One activated later reaches the bridge itself and is not told of twice.
class LateBridge : public QAccessible::ActivationObserver {
 public:
  void accessibilityActiveChanged(bool active) override {
    if (!active) return;
    QPointer<QWidget> window = QApplication::activeWindow();
    if (!window) return;
    // Called as the bridge switches on, before it can send: the news goes from the loop.
    QTimer::singleShot(0, window, [window] {
      if (window && QAccessible::isActive() && QApplication::activeWindow() == window)
        TellActive(*window);
    });
  }
};

}  // namespace

void InstallStatusAccessible() {
  static LateBridge late_bridge;
  static const bool installed = (QAccessible::installFactory(Factory),
                                 QAccessible::installActivationObserver(&late_bridge), true);
  (void)installed;
}

void MakeStatusAnnouncer(QStatusBar& bar) {
  new Announcer(bar, *bar.window());
}

void AnnounceStatus(QStatusBar& bar, const QString& text) {
  const QString previous = bar.accessibleName();
  bar.setAccessibleName(text);  // tells of the new name itself
  Announcer* announcer = AnnouncerOf(bar);
  // Texts written before the window is shown (the start-up text) are read with the window.
  if (announcer && bar.window()->isVisible()) announcer->Schedule();
  if (!QAccessible::isActive()) return;  // no assistive technology listens
  // The old text out, the new one in, on every write, for readers that follow the bar itself.
  QAccessibleTextUpdateEvent update(&bar, 0, previous, text);
  QAccessible::updateAccessibility(&update);
}

}  // namespace forms::qt
