// make-icons SOURCE.png OUT-DIR NAME SIZE...: writes OUT-DIR/hicolor/SxS/apps/NAME.png for each
// size, scaled smoothly from the one icon (a build step for the installed theme icons).
#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: make-icons SOURCE.png OUT-DIR NAME SIZE...\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QImage source(QString::fromLocal8Bit(argv[1]));
  if (source.isNull()) {
    std::fprintf(stderr, "make-icons: cannot read %s\n", argv[1]);
    return 1;
  }
  for (int i = 4; i < argc; ++i) {
    int size = QString::fromLocal8Bit(argv[i]).toInt();
    QString dir = QString("%1/hicolor/%2x%2/apps").arg(QString::fromLocal8Bit(argv[2])).arg(size);
    QImage scaled = source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (size <= 0 || !QDir().mkpath(dir) ||
        !scaled.save(dir + "/" + QString::fromLocal8Bit(argv[3]) + ".png", "PNG")) {
      std::fprintf(stderr, "make-icons: cannot write size %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
