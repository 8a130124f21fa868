// grab-window ID OUT.png: saves what the X window ID shows as a PNG (for the README's start
// command, which runs the utility on a virtual display). Needs the xcb platform.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: grab-window WINDOW-ID OUT.png\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  WId id = static_cast<WId>(std::strtoull(argv[1], nullptr, 0));
  QPixmap shot = screen ? screen->grabWindow(id) : QPixmap();
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "grab-window: could not save window %s\n", argv[1]);
    return 1;
  }
  return 0;
}
