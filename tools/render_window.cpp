// render-window OUT.png [BUTTON]: renders the utility's window offscreen to a PNG, with a fake
// module plugged in when a button is named, after pressing that button (for the README).
#include <QApplication>
#include <QPixmap>
#include <QPushButton>

#include <cstdio>
#include <string>

#include "app/Unit.h"
#include "forms/qt/qt_toolkit.h"
#include "hid/fake/fake.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: render-window OUT.png [STATE_ON|STATE_OFF|STATE_READ]\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  forms::qt::QtToolkit toolkit;
  hid::fake::FakeSystem devices;
  if (argc == 3) devices.Plug(hid::fake::SaneModule());
  forms::TApplication app(toolkit);
  app.Title = "QL502_Example";
  app.CreateForm(Main, devices);
  toolkit.Show(*Main);
  QApplication::processEvents();
  QWidget* window = toolkit.Window(*Main);
  if (argc == 3) {
    auto* button = window->findChild<QPushButton*>(argv[2]);
    if (!button) {
      std::fprintf(stderr, "render-window: no button %s\n", argv[2]);
      return 2;
    }
    button->click();
  }
  QApplication::processEvents();
  return window->grab().save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
