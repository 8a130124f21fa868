// A count of one widget's paints, for the figures that wait until a text has been painted
// (the window press here and in the guest). Depends on Qt Widgets.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <chrono>

class Paints : public QObject {
 public:
  explicit Paints(QWidget* widget) { widget->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return QObject::eventFilter(watched, event);
  }
  // Runs the loop until the widget has been painted more than `before` times; false when that
  // does not happen within a second.
  bool Await(int before) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (count <= before) {
      QApplication::processEvents();
      if (std::chrono::steady_clock::now() > end) return false;
    }
    return true;
  }
  int count = 0;
};
