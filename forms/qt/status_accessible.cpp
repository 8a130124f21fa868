#include "forms/qt/status_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QStatusBar>

namespace forms::qt {

namespace {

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

QAccessibleInterface* StatusBarFactory(const QString& class_name, QObject* object) {
  if (class_name == QLatin1String("QStatusBar") && object && object->isWidgetType())
    return new StatusBarAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

void InstallStatusAccessible() {
  static const bool installed = (QAccessible::installFactory(StatusBarFactory), true);
  (void)installed;
}

void AnnounceStatus(QStatusBar& bar, const QString& text) {
  const QString previous = bar.accessibleName();
  bar.setAccessibleName(text);           // tells of the new name itself
  if (!QAccessible::isActive()) return;  // no assistive technology listens
  // The announcement proper: the old text out, the new one in, on every write.
  QAccessibleTextUpdateEvent update(&bar, 0, previous, text);
  QAccessible::updateAccessibility(&update);
}

}  // namespace forms::qt
