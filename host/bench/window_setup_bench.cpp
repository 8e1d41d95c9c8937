// Times the start-up work the main window's placement and the tray add to
// the event loop, on the display of the environment (Xvfb + openbox + trayer
// in bench/windows.mjs): reading and fitting the remembered geometry, and
// building the tray icon with its menu. Prints one line per round.
//   window_setup_bench <config folder holding window-geom.json> <rounds>
#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tray.hpp"
#include "window_geometry.hpp"

using namespace orvelle::shell;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: window_setup_bench <config folder> <rounds>\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  set_geometry_folder(argv[1]);
  const int rounds = std::atoi(argv[2]);
  for (int r = 0; r < rounds; ++r) {
    auto w = std::make_unique<QWidget>();
    w->setWindowTitle(QStringLiteral("bench"));
    set_window_label(w.get(), QStringLiteral("main"));
    w->resize(1440, 900);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    w->move(area.x() + (area.width() - 1440) / 2, area.y() + (area.height() - 900) / 2);
    w->show();
    QElapsedTimer wait;
    wait.start();
    // Mapped and framed, as at the real start.
    while (wait.elapsed() < 5000 && !(w->windowHandle()->isExposed() && w->frameGeometry() != w->geometry())) {
      app.processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(2);
    }
    QElapsedTimer t;
    t.start();
    restore_window_geom(QStringLiteral("main"), 1024, 640);
    const double placed = t.nsecsElapsed() / 1e6;
    auto tray = std::make_unique<AppTray>(TrayActions{});
    const double total = t.nsecsElapsed() / 1e6;
    std::printf("restore+fit %.3f ms, tray %.3f ms, together %.3f ms\n", placed, total - placed, total);
    std::fflush(stdout);
    for (int k = 0; k < 20; ++k) app.processEvents(QEventLoop::AllEvents, 10);
    tray.reset();
    w.reset();
    app.processEvents();
  }
  return 0;
}
