/*
 * Measures labelled windows in physical pixels, keeps the result in one file per label, and moves
 * or resizes a window to match at the next start. Saving runs from find_labelled_window through
 * window_geometry_now to write_window_geometry. Restoring goes through place, which reads the
 * file, lets plan_window_placement decide and converts the answer back to Qt's logical units. Both
 * directions share geometry_folder, so set_geometry_folder has to run first: while the folder is
 * empty, nothing is read or written.
 */
#include "window_geometry.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWindow>
#include <cmath>
#include <vector>

namespace orvelle::shell {

namespace {

std::filesystem::path& geometry_folder() {
  static std::filesystem::path dir;
  return dir;
}

// Qt keeps a screen's origin in device pixels and scales sizes from there;
// a logical point of a screen maps to its physical one around that origin.
std::int64_t to_physical(double logical, double origin, double dpr) {
  // With origin 1920 and scale 1.5, logical 2020 gives 1920 + 100 * 1.5 = 2070; to_logical takes
  // 2070 back to 2020.
  return static_cast<std::int64_t>(std::llround(origin + (logical - origin) * dpr));
}
double to_logical(std::int64_t physical, double origin, double dpr) { return origin + (physical - origin) / dpr; }

QScreen* screen_of(QWidget* w) {
  QScreen* s = w->screen();
  return s ? s : QGuiApplication::primaryScreen();
}

orvelle::PixelRect physical_rect(QScreen* s) {
  const QRect g = s->geometry();
  const double dpr = s->devicePixelRatio();
  // Only the size is scaled, since the origin already is in device pixels: 1280 × 720 at 1.5
  // becomes 1920 × 1080.
  return {g.x(), g.y(), static_cast<std::int64_t>(std::llround(g.width() * dpr)),
          static_cast<std::int64_t>(std::llround(g.height() * dpr))};
}

bool remembered_state(QWidget* w) { return !(w->isMaximized() || w->isFullScreen()); }

// One-shot watcher of a window's first exposure.
class ExposeWatch : public QObject {
 public:
  // The window is the parent, so the watcher goes with it, and fn does not run for a window
  // destroyed before its first exposure.
  ExposeWatch(QWindow* win, std::function<void()> fn) : QObject(win), fn_(std::move(fn)) {
    win->installEventFilter(this);
    // A window that never gets exposed (started minimised, say) is still
    // placed, a little later.
    QTimer::singleShot(2000, this, [this] { fire(); });
  }

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (ev->type() == QEvent::Expose) {
      auto* win = static_cast<QWindow*>(obj);
      // The zero timer lets the expose event finish before fn_ runs.
      if (win->isExposed()) QTimer::singleShot(0, this, [this] { fire(); });
    }
    return false;
  }

 private:
  void fire() {
    if (done_) return;
    // Set before the call, because repeated exposures and the fallback timer can each get here,
    // even while fn_ is still running.
    done_ = true;
    if (fn_) fn_();
    deleteLater();
  }
  std::function<void()> fn_;
  bool done_ = false;
};

void place(QWidget* w, const QString& label, int min_w, int min_h, bool fit_without_file) {
  if (!w || !remembered_state(w)) return;
  std::optional<orvelle::WindowGeom> saved;
  if (!geometry_folder().empty()) saved = orvelle::read_window_geom(geometry_folder() / orvelle::geom_file_name(label.toStdString()));
  if (!saved && !fit_without_file) return;

  QScreen* screen = screen_of(w);
  if (!screen) return;
  const double dpr = w->devicePixelRatioF();
  const QRect frame = w->frameGeometry();
  const QRect inner = w->geometry();
  const double ox = screen->geometry().x(), oy = screen->geometry().y();
  orvelle::WindowNow now;
  now.x = to_physical(frame.x(), ox, dpr);
  now.y = to_physical(frame.y(), oy, dpr);
  now.w = std::llround(inner.width() * dpr);
  now.h = std::llround(inner.height() * dpr);
  // right() and bottom() lie one unit inside the edge in both rectangles, so the differences come
  // out exact.
  now.frame = {std::llround((inner.left() - frame.left()) * dpr), std::llround((inner.top() - frame.top()) * dpr),
               std::llround((frame.right() - inner.right()) * dpr), std::llround((frame.bottom() - inner.bottom()) * dpr)};
  // Both lists are filled in step, so an index into monitors also picks the matching QScreen
  // below.
  std::vector<orvelle::PixelRect> monitors;
  std::vector<QScreen*> screens;
  for (QScreen* s : QGuiApplication::screens()) {
    monitors.push_back(physical_rect(s));
    screens.push_back(s);
  }
  const orvelle::WindowPlacement p = orvelle::plan_window_placement(now, saved, monitors, min_w, min_h);

  // The screen the window lands on converts the physical values back.
  QScreen* target = screen;
  // The centre decides the screen. Edges count as inside, so a centre on a shared edge goes to the
  // screen listed first; a centre on no screen keeps the current one.
  const std::int64_t cx = p.x + p.w / 2, cy = p.y + p.h / 2;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    if (m.x <= cx && cx <= m.x + m.w && m.y <= cy && cy <= m.y + m.h) {
      target = screens[i];
      break;
    }
  }
  const double tdpr = target->devicePixelRatio();
  // resize takes the inner size and move the frame position, matching how `now` was measured. A
  // physical width of 1200 at scale 1.5 becomes 800.
  if (p.resize) w->resize(static_cast<int>(std::lround(p.w / tdpr)), static_cast<int>(std::lround(p.h / tdpr)));
  if (p.move) {
    w->move(static_cast<int>(std::lround(to_logical(p.x, target->geometry().x(), tdpr))),
            static_cast<int>(std::lround(to_logical(p.y, target->geometry().y(), tdpr))));
  }
}

}  // namespace

void set_window_label(QWidget* w, const QString& label) {
  w->setProperty(kLabelProperty, label);
  w->setObjectName(label);
}

QWidget* find_labelled_window(const QString& label) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->property(kLabelProperty).toString() == label) return w;
  }
  return nullptr;
}

void set_geometry_folder(const std::filesystem::path& dir) { geometry_folder() = dir; }

std::optional<orvelle::WindowGeom> window_geometry_now(QWidget* w) {
  if (!w || !remembered_state(w)) return std::nullopt;
  QScreen* screen = screen_of(w);
  if (!screen) return std::nullopt;
  const double dpr = w->devicePixelRatioF();
  const QRect frame = w->frameGeometry();
  const QSize inner = w->size();
  // Clamped before narrowing, as a value outside 32 bits would otherwise wrap to an unrelated
  // position.
  auto clamp32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  orvelle::WindowGeom g;
  g.x = clamp32(to_physical(frame.x(), screen->geometry().x(), dpr));
  g.y = clamp32(to_physical(frame.y(), screen->geometry().y(), dpr));
  g.w = static_cast<std::uint32_t>(std::max<long long>(0, std::llround(inner.width() * dpr)));
  g.h = static_cast<std::uint32_t>(std::max<long long>(0, std::llround(inner.height() * dpr)));
  return g;
}

void write_window_geometry(const QString& label, const orvelle::WindowGeom& g) {
  if (geometry_folder().empty()) return;
  (void)orvelle::write_window_geom(geometry_folder() / orvelle::geom_file_name(label.toStdString()), g);
}

void save_window_geom(const QString& label) {
  // A label with no open window gives nullptr, which window_geometry_now answers with nothing, so
  // no file is touched.
  if (auto g = window_geometry_now(find_labelled_window(label))) write_window_geometry(label, *g);
}

void restore_window_geom(const QString& label, int min_w, int min_h) {
  // Only "main" is fitted to the monitors when it has no saved geometry; other windows then stay
  // where they are.
  place(find_labelled_window(label), label, min_w, min_h, label == QLatin1String("main"));
}

void save_all_labelled_windows() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    const QString label = w->property(kLabelProperty).toString();
    // A window without the property reads as an empty label and gets no file.
    if (label.isEmpty()) continue;
    if (auto g = window_geometry_now(w)) write_window_geometry(label, *g);
  }
}

void when_exposed(QWidget* w, std::function<void()> fn) {
  QWindow* win = w ? w->windowHandle() : nullptr;
  // A widget with no native window yet has nothing to watch, so fn runs at once.
  if (!win || win->isExposed()) {
    fn();
    return;
  }
  new ExposeWatch(win, std::move(fn));
}

}  // namespace orvelle::shell
