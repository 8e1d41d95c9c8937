/*
 * Hosts web pages as child views of the main window and in one separate browser window, all on one
 * shared profile. Public calls may come from any thread: on_gui() runs their work on the GUI
 * thread and waits for the answer, while place() only queues a rectangle that apply_pending()
 * applies later. A view is known by its id property on the GUI thread and by open_ids_ under
 * ids_mutex_ elsewhere, so make_view() and close_view() must change both. attach() has to come
 * before views can be made, and gone_ releases waiting tasks at exit.
 */
#include "web_pages.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <chrono>
#include <future>
#include <memory>

#include "app_config.hpp"
#include "bridge.hpp"
#include "orvelle/web_url.hpp"
#include "shell_host.hpp"
#include "window_hooks.hpp"

namespace orvelle::shell {

using orvelle::EnsureOutcome;
using orvelle::ViewAction;
using orvelle::ViewRect;

namespace {

constexpr char kLabelProperty[] = "qlmLabel";
// A valid value marks a child of the main window as a guest view. Other views there, and views
// already closed, have none and are passed over.
constexpr char kIdProperty[] = "cwvId";
constexpr char kZoomProperty[] = "cwvZoom";
constexpr char kBrowserLabel[] = "browser";

bool is_web(const QUrl& u) {
  const QString s = u.scheme().toLower();
  return s == QLatin1String("http") || s == QLatin1String("https");
}

// Guest pages load nothing but web resources: not the application's files,
// not local files, not any other scheme the engine knows.
class GuestRequestFilter : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    // Top-level navigations are refused by the page itself, quietly.
    if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame) return;
    const QString s = info.requestUrl().scheme().toLower();
    static const QStringList allowed = {"http", "https", "ws", "wss", "data", "blob", "about"};
    // Blocks by scheme alone: an image from file: is stopped, a wss: socket passes.
    if (!allowed.contains(s)) info.block(true);
  }
};

// The application's scheme is known to every profile of the process. A
// profile without a handler for it has Chromium turn a page's navigation
// there into an error page ("about:blank#blocked") before the page's own
// navigation check runs, so the guest profile gets a handler that serves
// nothing: the navigation then reaches that check and is refused in place.
class RefusingSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

// The address a new-window request asked for, when it is http or https.
std::optional<QUrl> web_target(const QUrl& requested) {
  // The filter gets the percent-encoded form, so it judges plain ASCII text.
  const std::string text = requested.toString(QUrl::FullyEncoded).toStdString();
  if (!orvelle::http_url_filter(text)) return std::nullopt;
  return requested;
}

}  // namespace

// ---------------------------------------------------------------- GuestPage

GuestPage::GuestPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  QWebEngineSettings* s = settings();
  // Stops windows that scripts open without a user's action. Links the user clicks still arrive as
  // newWindowRequested, which the owners of the page handle.
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
  s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
  s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::AllowWindowActivationFromJavaScript, false);
  s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
  s->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
  // Camera, microphone, location, notifications, screen capture, pointer lock.
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) { setFeaturePermission(origin, feature, PermissionDeniedByUser); });
  connect(this, &QWebEnginePage::fullScreenRequested, this, [](QWebEngineFullScreenRequest r) { r.reject(); });
  connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
          [](QWebEngineFileSystemAccessRequest r) { r.reject(); });
  connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
          [](QWebEngineRegisterProtocolHandlerRequest r) { r.reject(); });
}

// The top-level page must be http or https, so even about:blank is refused there. Frames may also
// use about, data and blob, which ordinary sites embed. A refusal leaves the current page
// standing.
bool GuestPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (is_main_frame) return is_web(url);
  const QString s = url.scheme().toLower();
  return is_web(url) || s == QLatin1String("about") || s == QLatin1String("data") || s == QLatin1String("blob");
}

// No page is ever made for a new window; the newWindowRequested handlers load the address into the
// view that asked.
QWebEnginePage* GuestPage::createWindow(WebWindowType) { return nullptr; }

// ---------------------------------------------------------------- BrowserWindow

BrowserWindow::BrowserWindow(QWebEngineProfile* profile) : QWebEngineView(static_cast<QWidget*>(nullptr)) {
  setAttribute(Qt::WA_DeleteOnClose, true);
  setObjectName(QString::fromLatin1(kBrowserLabel));
  setProperty(kLabelProperty, QString::fromLatin1(kBrowserLabel));
  // As a child of the window, the page is destroyed with it, which keeps it from outliving the
  // profile.
  setPage(new GuestPage(profile, this));
}

void BrowserWindow::closeEvent(QCloseEvent* event) {
  // A repeated close event must not save the geometry a second time.
  if (!closing_) {
    if (auto& save = window_geom_hooks().save) save(QString::fromLatin1(kBrowserLabel));
  }
  // The window lives on until its deferred deletion. browser() tests this flag, so a closing
  // window is not reused and open_browser() makes a new one.
  closing_ = true;
  event->accept();
}

// ---------------------------------------------------------------- WebPages

WebPages::WebPages(ShellHost& host) : host_(host) {}

WebPages::~WebPages() {
  // Set first, so tasks waiting in on_gui() give up and new calls get their fallback while the
  // views are taken down.
  gone_ = true;
  // Pages go before their profile.
  delete browser_.data();
  if (main_) {
    for (QWebEngineView* v : main_->findChildren<QWebEngineView*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (v->property(kIdProperty).isValid()) delete v;
    }
  }
  delete profile_;
}

// Runs fn on the GUI thread and returns its result, or the fallback when the application is
// missing or ending. After a timeout by gone_, fn may still run if its event is delivered, but its
// answer is dropped.
template <class R, class F>
R WebPages::on_gui(F fn, R fallback) {
  auto* app = QCoreApplication::instance();
  if (!app || gone_) return fallback;
  // A queued call would never run while this same thread waits for it, so GUI-thread callers run
  // fn directly.
  if (QThread::currentThread() == app->thread()) return fn();
  // Shared with the queued call, because the waiter may leave first and the late set_value() still
  // needs a living promise.
  auto done = std::make_shared<std::promise<R>>();
  std::future<R> result = done->get_future();
  QMetaObject::invokeMethod(app, [done, fn]() mutable { done->set_value(fn()); }, Qt::QueuedConnection);
  // The event loop may end while a task waits; the task then answers the
  // fallback instead of waiting for ever.
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (gone_) return fallback;
  }
  // If the queued call is destroyed without running, the promise breaks and get() throws; that too
  // becomes the fallback.
  try {
    return result.get();
  } catch (...) {
    return fallback;
  }
}

// Made on first use and shared by all guest views and the browser window, so they have cookies and
// cache in common. Must run on the GUI thread.
QWebEngineProfile* WebPages::profile() {
  if (profile_) return profile_;
  const QDir config(QString::fromStdString(host_.config_dir().string()));
  // The name makes the profile keep its data on disk. It has no parent, so the destructor decides
  // when it goes: after the pages.
  profile_ = new QWebEngineProfile(QStringLiteral("orvelle-pages"));
  profile_->setPersistentStoragePath(config.filePath(QStringLiteral("webpages")));
  profile_->setCachePath(config.filePath(QStringLiteral("webpages-cache")));
  profile_->setUrlRequestInterceptor(new GuestRequestFilter(profile_));
  profile_->installUrlSchemeHandler(kScheme, new RefusingSchemeHandler(profile_));
  // Guest pages cannot save files: every download is cancelled as soon as it is requested.
  connect(profile_, &QWebEngineProfile::downloadRequested, profile_, [](QWebEngineDownloadRequest* d) { d->cancel(); });
  return profile_;
}

void WebPages::attach(QWidget* main, QWebEnginePage* main_page, Bridge* bridge) {
  main_ = main;
  bridge_ = bridge;
  // A new main page (a reload) knows nothing of the views the old one made.
  connect(main_page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    // Acting on the start, not the end, clears the old views before the new page's scripts can ask
    // for their own.
    if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus) return;
    const int n = close_views();
    if (n > 0) orvelle::cwv_log(host_.config_dir(), "close_all closed=" + std::to_string(n));
  });
  // From here waiting tasks return within about one 50 ms poll, so threads do not hang on a loop
  // that no longer serves them.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { gone_ = true; });
  idle_timer_.setInterval(std::chrono::milliseconds(orvelle::BrowserIdleRule::kCheckMs));
  connect(&idle_timer_, &QTimer::timeout, this, &WebPages::idle_check);
  idle_timer_.start();
}

void WebPages::emit_page(const QString& id, const char* kind, const QUrl& url) {
  if (!bridge_) return;
  bridge_->send_event(QStringLiteral("cwv-page"), orvelle::json{{"id", id.toStdString()},
                                                                {"kind", kind},
                                                                {"url", url.toString().toStdString()}});
}

// Searches the direct children of the main window, so it belongs on the GUI thread. Returns null
// for an unknown id and for a view that close_view() has already taken out.
QWebEngineView* WebPages::find_view(const QString& id) const {
  if (!main_) return nullptr;
  for (QWebEngineView* v : main_->findChildren<QWebEngineView*>(QString(), Qt::FindDirectChildrenOnly)) {
    const QVariant p = v->property(kIdProperty);
    if (p.isValid() && p.toString() == id) return v;
  }
  return nullptr;
}

// The caller must have found that the id is free and main_ is set. The view comes back registered
// but not placed, loaded or shown; ensure() does that.
QWebEngineView* WebPages::make_view(const QString& id, const QString& label) {
  auto* view = new QWebEngineView(main_);
  auto* page = new GuestPage(profile(), view);
  view->setPage(page);
  view->setObjectName(label);
  view->setProperty(kIdProperty, id);
  {
    std::lock_guard lock(ids_mutex_);
    // The copy of the id that place() can test from another thread without touching widgets.
    open_ids_.insert(id.toStdString());
  }
  connect(page, &QWebEnginePage::loadingChanged, view, [this, view](const QWebEngineLoadingInfo& info) {
    const QString id = view->property(kIdProperty).toString();
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
      emit_page(id, "started", info.url());
      return;
    }
    // The engine may drop the zoom when a page of another site loads.
    const QVariant z = view->property(kZoomProperty);
    if (z.isValid()) view->page()->setZoomFactor(z.toDouble());
    // Sent for every end of a load, so "finished" also covers one that failed or was stopped.
    emit_page(id, "finished", info.url());
  });
  connect(page, &QWebEnginePage::newWindowRequested, view, [view](QWebEngineNewWindowRequest& request) {
    if (auto target = web_target(request.requestedUrl())) view->load(*target);
  });
  return view;
}

static void set_rect(QWidget* v, const ViewRect& r) {
  // An unchanged rectangle is skipped, which spares the window a repaint.
  if (v->geometry() != QRect(r.x, r.y, r.w, r.h)) v->setGeometry(r.x, r.y, r.w, r.h);
}

static void set_zoom(QWebEngineView* v, double z) {
  // Stored even when the factor already matches, because the handler in make_view() puts this
  // value back after each load.
  v->setProperty(kZoomProperty, z);
  if (v->page()->zoomFactor() != z) v->page()->setZoomFactor(z);
}

EnsureOutcome WebPages::ensure(const std::string& id, const std::string& label, const std::string& url, ViewRect rect,
                               std::optional<double> zoom) {
  return on_gui<EnsureOutcome>(
      [=, this]() -> EnsureOutcome {
        const QString qid = QString::fromStdString(id);
        // A placement sent before this ensure but not applied yet (they are
        // applied at most every 40 ms) must not move the view afterwards: a
        // park followed by an ensure would leave the view off-screen while
        // the page takes it for shown.
        drop_pending(id);
        // An existing view keeps its page: url and label are ignored, and only the rectangle and a
        // given zoom are applied.
        if (QWebEngineView* v = find_view(qid)) {
          set_rect(v, rect);
          if (zoom) set_zoom(v, *zoom);
          return {EnsureOutcome::Existed, {}};
        }
        if (!main_) return {EnsureOutcome::NoMainWindow, {}};
        const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
        // Checked before the view is made, so a bad address leaves neither a widget nor an id
        // behind.
        if (!target.isValid() || !is_web(target)) return {EnsureOutcome::Failed, "网址格式不合法"};
        QWebEngineView* v = make_view(qid, QString::fromStdString(label));
        // Position and zoom come before show(), so the view does not appear first at a default
        // place.
        set_rect(v, rect);
        if (zoom) set_zoom(v, *zoom);
        v->load(target);
        // A child added to a window that is already visible stays hidden until shown; raise() then
        // puts it above its siblings.
        v->show();
        v->raise();
        return {EnsureOutcome::Created, {}};
      },
      EnsureOutcome{EnsureOutcome::NoMainWindow, {}});
}

// Bounds come up to 25 times a second per view. The task answers from the
// set of open views without waiting for the event loop, and the newest
// rectangle per view is applied there in one go, at most every 40 ms (the
// page's own push interval): every move makes the window repaint (in software, tens of
// milliseconds for a large window), so four views moved one by one would
// repaint four times as often and leave the event loop, and every answer
// behind it, ever further behind.
bool WebPages::place(const std::string& id, ViewRect rect, std::optional<double> zoom) {
  bool post = false;
  {
    // One lock covers the test and the insertion, so close_view() cannot remove the id between
    // them and leave a stale rectangle. True means the rectangle was accepted, not that it has
    // been applied.
    std::lock_guard lock(ids_mutex_);
    if (gone_ || !open_ids_.count(id)) return false;
    PendingPlace& p = pending_[id];
    p.rect = rect;
    // A zoom still waiting survives a later call without one: rectangle A with 1.5, then B with
    // none, is applied as B with 1.5.
    if (zoom) p.zoom = zoom;
    // One posted call serves all views, so later rectangles only replace entries in pending_ until
    // it has run.
    post = !apply_posted_;
    apply_posted_ = true;
  }
  if (post) {
    QMetaObject::invokeMethod(this, [this] {
      // With a 40 ms interval and 15 ms since the last round, the next waits 25 ms. The first
      // round finds the clock not started and runs at once.
      const qint64 wait = kApplyEveryMs - apply_clock_.elapsed();
      if (!apply_clock_.isValid() || wait <= 0) apply_pending();
      else QTimer::singleShot(std::chrono::milliseconds(wait), this, [this] { apply_pending(); });
    }, Qt::QueuedConnection);
  }
  return true;
}

void WebPages::apply_pending() {
  apply_clock_.start();
  std::unordered_map<std::string, PendingPlace> todo;
  {
    std::lock_guard lock(ids_mutex_);
    // Swapping out the map and clearing the flag under one lock means a rectangle is either in
    // this round or causes a new post. The widgets are moved after the lock is released, so
    // place() is not held up by repaints.
    todo.swap(pending_);
    apply_posted_ = false;
  }
  for (const auto& [id, p] : todo) {
    QWebEngineView* v = find_view(QString::fromStdString(id));
    // The view may have been closed after its entry was taken.
    if (!v) continue;
    set_rect(v, p.rect);
    if (p.zoom) set_zoom(v, *p.zoom);
  }
}

std::optional<std::string> WebPages::view_url(const std::string& id) {
  return on_gui<std::optional<std::string>>(
      [=, this]() -> std::optional<std::string> {
        QWebEngineView* v = find_view(QString::fromStdString(id));
        if (!v) return std::nullopt;
        return v->url().toString(QUrl::FullyEncoded).toStdString();
      },
      std::nullopt);
}

// True says that the view exists and was told to load. How the load goes is reported later through
// cwv-page events.
bool WebPages::navigate(const std::string& id, const std::string& url) {
  return on_gui<bool>(
      [=, this] {
        QWebEngineView* v = find_view(QString::fromStdString(id));
        if (!v) return false;
        v->load(QUrl(QString::fromStdString(url), QUrl::StrictMode));
        return true;
      },
      false);
}

// Takes ids_mutex_ itself; close_view(), which already holds it, erases the entry directly.
void WebPages::drop_pending(const std::string& id) {
  std::lock_guard lock(ids_mutex_);
  pending_.erase(id);
}

// Runs on the GUI thread. The id is released at once though the widget is deleted later, so
// place() answers false from then on and ensure() can make a new view with the same id meanwhile.
void WebPages::close_view(QWebEngineView* v) {
  {
    std::lock_guard lock(ids_mutex_);
    const std::string id = v->property(kIdProperty).toString().toStdString();
    open_ids_.erase(id);
    pending_.erase(id);  // a later view of the same id starts where its ensure puts it
  }
  v->setProperty(kIdProperty, QVariant());  // no longer found by its id
  v->close();
  // Deferred, because this can run inside a signal handler, such as the one for a main page
  // reload.
  v->deleteLater();
}

// The result says whether the view was found, not whether the action had an effect: Back without
// history still gives true.
bool WebPages::act(const std::string& id, ViewAction action) {
  return on_gui<bool>(
      [=, this] {
        QWebEngineView* v = find_view(QString::fromStdString(id));
        if (!v) return false;
        switch (action) {
          case ViewAction::Back: v->page()->triggerAction(QWebEnginePage::Back); break;
          case ViewAction::Forward: v->page()->triggerAction(QWebEnginePage::Forward); break;
          case ViewAction::Reload: v->page()->triggerAction(QWebEnginePage::Reload); break;
          case ViewAction::Stop: v->page()->triggerAction(QWebEnginePage::Stop); break;
          case ViewAction::Close: close_view(v); break;
        }
        return true;
      },
      false);
}

// For the GUI thread; close_all() is the way in from other threads. findChildren() returns a
// separate list, so closing views does not disturb the loop, and views already closed are not
// counted again.
int WebPages::close_views() {
  if (!main_) return 0;
  int n = 0;
  for (QWebEngineView* v : main_->findChildren<QWebEngineView*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!v->property(kIdProperty).isValid()) continue;
    close_view(v);
    ++n;
  }
  return n;
}

int WebPages::close_all() {
  return on_gui<int>([this] { return close_views(); }, 0);
}

std::optional<orvelle::ViewMetrics> WebPages::metrics() {
  return on_gui<std::optional<orvelle::ViewMetrics>>(
      [this]() -> std::optional<orvelle::ViewMetrics> {
        if (!main_) return std::nullopt;
        const double scale = main_->devicePixelRatioF();
        // Widget sizes are in logical pixels and are scaled to device pixels here: a width of 1200
        // at scale 1.5 is reported as 1800.
        return orvelle::ViewMetrics{main_->width() * scale, main_->height() * scale, scale};
      },
      std::nullopt);
}

// ---------------------------------------------------------------- browser window

BrowserWindow* WebPages::browser() const { return browser_ && !browser_->closing() ? browser_.data() : nullptr; }

// Keeps to one browser window: an open one is brought forward and loads the new address, and only
// without one is a window made. A bad address is refused before either, so it does not disturb the
// window.
orvelle::Status WebPages::open_browser(const std::string& url, const std::string& title) {
  return on_gui<orvelle::Status>(
      [=, this]() -> orvelle::Status {
        const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
        if (!target.isValid() || !is_web(target)) return orvelle::status_error("网址格式不合法");
        const QString qtitle = QString::fromStdString(title);
        if (BrowserWindow* b = browser()) {
          b->show();
          // Only the minimized bit is cleared, so a window that was maximized before comes back
          // maximized.
          b->setWindowState((b->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
          b->raise();
          b->activateWindow();
          b->setWindowTitle(qtitle);
          b->load(target);
          return orvelle::status_ok();
        }
        auto* b = new BrowserWindow(profile());
        b->setWindowTitle(qtitle);
        b->setMinimumSize(800, 600);
        // The starting size, used unless the restore hook below changes it.
        b->resize(1200, 820);
        QWebEngineView* view = b;
        connect(b->page(), &QWebEnginePage::newWindowRequested, b, [view](QWebEngineNewWindowRequest& request) {
          auto t = web_target(request.requestedUrl());
          if (!t) return;
          view->load(*t);
          // The title given by the caller no longer fits once another address is loaded in place,
          // so the new host replaces it.
          if (!t->host().isEmpty()) view->setWindowTitle(t->host());
        });
        browser_ = b;
        b->show();
        // Window frames exist only once the window is mapped.
        if (auto& restore = window_geom_hooks().restore) restore(QString::fromLatin1(kBrowserLabel), 800, 600);
        b->load(target);
        return orvelle::status_ok();
      },
      orvelle::status_error("主窗口不存在"));
}

bool WebPages::browser_act(ViewAction action) {
  return on_gui<bool>(
      [=, this] {
        BrowserWindow* b = browser();
        if (!b) return false;
        switch (action) {
          case ViewAction::Back: b->page()->triggerAction(QWebEnginePage::Back); break;
          case ViewAction::Forward: b->page()->triggerAction(QWebEnginePage::Forward); break;
          case ViewAction::Reload: b->page()->triggerAction(QWebEnginePage::Reload); break;
          case ViewAction::Stop: b->page()->triggerAction(QWebEnginePage::Stop); break;
          // Goes through closeEvent(), so the geometry is saved as when the user closes the
          // window.
          case ViewAction::Close: b->close(); break;
        }
        return true;
      },
      false);
}

std::optional<std::string> WebPages::browser_url() {
  return on_gui<std::optional<std::string>>(
      [this]() -> std::optional<std::string> {
        BrowserWindow* b = browser();
        if (!b) return std::nullopt;
        return b->url().toString(QUrl::FullyEncoded).toStdString();
      },
      std::nullopt);
}

void WebPages::idle_check() {
  // A steady clock, so changing the system time neither shortens nor extends the idle period.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  BrowserWindow* b = browser();
  // The rule is asked on every tick, also without a window, so it learns when the window is gone.
  // The last test keeps close() from being called on null whatever the rule answers.
  if (idle_rule_.check(static_cast<std::int64_t>(now), b != nullptr, b && b->isActiveWindow()) && b) b->close();
}

}  // namespace orvelle::shell
