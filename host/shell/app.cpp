#include "app.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "app_config.hpp"
#include "bookmarks_popup.hpp"
#include "bridge.hpp"
#include "file_channel.hpp"
#include "fs_bridge.hpp"
#include "main_window.hpp"
#include "quit_controller.hpp"
#include "orvelle/dispatcher.hpp"
#include "orvelle/grants.hpp"
#include "scheme.hpp"
#include "shell_host.hpp"
#include "shell_locale.hpp"
#include "single_instance.hpp"
#include "tray.hpp"
#include "updater.hpp"
#include "window_geometry.hpp"
#include "window_hooks.hpp"
#include "web_pages.hpp"

namespace orvelle::shell {
namespace {

// Set once the program is on its way out ("退出", a terminate signal, a close
// with no tray to hide in); read by the close handler.
std::atomic<bool> g_quitting{false};

// One line on standard error for each step of a quit, stamped with the
// monotonic clock in milliseconds: how long the page was waited for, and
// whether it answered, can be read from the log afterwards.
void log_quit(const char* what) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  std::fprintf(stderr, "[orvelle] quit: %s at %lld ms\n", what, static_cast<long long>(ms));
  std::fflush(stderr);
}

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

// What the application needs before its event loop starts.
struct AppContext {
  QString page_api_script;  // web channel client + the page API global
  bool ok = false;
  QString error;
};

void build_context(AppContext* ctx) {
  QFile channel(":/qtwebchannel/qwebchannel.js");
  QFile api(":/shell/page-api.js");
  if (!channel.open(QIODevice::ReadOnly)) {
    ctx->error = "web channel client missing";
    return;
  }
  if (!api.open(QIODevice::ReadOnly)) {
    ctx->error = "page API script missing";
    return;
  }
  if (!QFile::exists(":/web/index.html")) {
    ctx->error = "page files missing";
    return;
  }
  ctx->page_api_script = QString::fromUtf8(channel.readAll()) + "\n" + QString::fromUtf8(api.readAll());
  ctx->ok = true;
}

// Builds the context on a thread with an 8 MiB stack and joins it.
AppContext build_context_on_big_stack() {
  AppContext ctx;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    pthread_setname_np(pthread_self(), "qlm-context");
    build_context(static_cast<AppContext*>(p));
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &ctx) != 0) fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!ctx.ok) {
    const std::string msg = "failed to build the application context: " + ctx.error.toStdString();
    fatal(msg.c_str());
  }
  return ctx;
}

// SIGTERM and SIGINT (logout, shutdown, a terminal's Ctrl+C) end the
// program the orderly way, like "退出", so that the page flushes first. The
// handler only writes a byte; the event loop does the rest.
int g_signal_fds[2] = {-1, -1};

void on_terminate_signal(int) {
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_fds[0], &b, 1);
}

void install_terminate_handler(QObject* owner, std::function<void()> on_signal) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_fds) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_fds[1], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [on_signal = std::move(on_signal)] {
    char b;
    [[maybe_unused]] ssize_t n = ::read(g_signal_fds[1], &b, 1);
    on_signal();
  });
  struct sigaction sa {};
  sa.sa_handler = on_terminate_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// The page runs on while the window is hidden in the tray: its timers and
// rendering must not be slowed down as a background page's would be.
void keep_page_unthrottled() {
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  for (const char* f : {"--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                        "--disable-backgrounding-occluded-windows"}) {
    if (!flags.contains(f)) flags += QByteArray(flags.isEmpty() ? "" : " ") + f;
  }
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

void show_and_focus(QWidget* w) {
  if (!w) return;
  w->show();
  if (w->isMinimized()) w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  w->raise();
  w->activateWindow();
  // Hidden while it had the focus and shown again at once (a tray click
  // right after a close), the window can still be the toolkit's focus window:
  // the X focus-out is only acted on after a short delay, which the new
  // focus-in cancels. Hiding made the widget inactive, though, and with no
  // change of focus window to report nothing makes it active again: the
  // window claims no focus and its page believes it has none (no caret, no
  // focus styles). Make it the active window here; should the
  // window manager refuse the focus, the pending focus-out still clears it.
  if (QWindow* handle = w->windowHandle(); handle && QGuiApplication::focusWindow() == handle && !w->isActiveWindow())
    QApplication::setActiveWindow(w);
}

void center_on_screen(QWidget* w) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  w->move(area.x() + (area.width() - w->width()) / 2, area.y() + (area.height() - w->height()) / 2);
}

// The setup hook, once the main window exists: folder grants at once; the
// remembered geometry and the tray once the window is mapped (its frame
// exists only then).
void setup_app(ShellHost& host, QWidget* window, std::function<std::unique_ptr<AppTray>()> build_tray,
               std::unique_ptr<AppTray>& tray) {
  orvelle::restore_grants(host);  // never fails; what cannot be restored is skipped
  when_exposed(window, [window, build_tray = std::move(build_tray), &tray] {
    if (window_geom_hooks().restore) window_geom_hooks().restore(QString::fromLatin1(kMainLabel), kMinWidth, kMinHeight);
    tray = build_tray();
  });
}

}  // namespace

int run_app(int argc, char** argv) {
#ifdef Q_OS_LINUX
  // Window positions do not exist on Wayland.
  qputenv("QT_QPA_PLATFORM", "xcb");
#endif
  keep_page_unthrottled();
  ShellHost host;

  // Single instance first: a second start only wakes the first one.
  const QString socket_path = QDir(QString::fromStdString(host.config_dir().string())).filePath("instance.sock");
  if (notify_running_instance(socket_path.toStdString())) return 0;

  register_app_scheme();
  QCoreApplication::setApplicationName(kProductName);
  QCoreApplication::setApplicationVersion(kVersion);
  QCoreApplication::setOrganizationDomain("tessvika.com");
  QApplication app(argc, argv);
  // Chinese before the engine starts: Qt's dialogs and the engine's texts.
  install_chinese_locale(&app);
  SingleInstance instance(socket_path);
  if (!instance.listen([&host] { show_and_focus(host.main_window()); })) {
    if (notify_running_instance(socket_path.toStdString())) return 0;
    std::fprintf(stderr, "[orvelle] single-instance socket unavailable: %s\n", socket_path.toUtf8().constData());
  } else {
    // Only the one instance may clear what an interrupted update left: another
    // one could be downloading into it.
    Updater::remove_interrupted_downloads();
  }

  // Closing the main window hides it; only quitting ends the program.
  app.setQuitOnLastWindowClosed(false);

  QtExecutor executor;
  WebPages web_pages(host);
  // The updater reports progress to the page and leaves through the orderly
  // exit (the quit below: the page flushes first), then main starts the new
  // program in this process.
  std::function<void()> orderly_exit;
  Updater updater(
      [&host](const QString& name, const orvelle::json& payload) { host.emit_to_main_page(name.toStdString(), payload); },
      [&orderly_exit] {
        if (orderly_exit) orderly_exit();
      });
  orvelle::CommandBodies bodies = orvelle::core_bodies();
  bodies.browser_bookmarks_menu = bookmarks_menu_body();
  orvelle::add_webview_bodies(bodies, web_pages);
  updater.install_bodies(bodies);
  orvelle::Dispatcher dispatcher(host, executor, std::move(bodies));

  set_geometry_folder(host.config_dir());
  window_geom_hooks().save = [](const QString& label) { save_window_geom(label); };
  // Frames exist only once a window is mapped: a restore asked for right
  // after show() waits for that.
  window_geom_hooks().restore = [](const QString& label, int min_w, int min_h) {
    when_exposed(find_labelled_window(label), [label, min_w, min_h] { restore_window_geom(label, min_w, min_h); });
  };

  const AppContext ctx = build_context_on_big_stack();

  // One named profile whose storage persists under the configuration folder.
  const QString config = QString::fromStdString(host.config_dir().string());
  auto* profile = new QWebEngineProfile(QStringLiteral("orvelle"), &app);
  profile->setPersistentStoragePath(QDir(config).filePath("webview"));
  profile->setCachePath(QDir(config).filePath("webview-cache"));
  profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  auto* files = new FileChannel(host, &app);
  profile->installUrlSchemeHandler(kScheme, new AppSchemeHandler(files, &app));

  auto* window = new MainWindow();
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  set_window_label(window, QString::fromLatin1(kMainLabel));
  auto* page = new AppPage(profile, window);
  page->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  page->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);
  // The page copies texts (the prompt editor's "copy", links) through the
  // asynchronous clipboard; the engine refuses that unless it is allowed here.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  // Paste reads images and HTML that other programs put there; only the
  // application's own page has this profile's main window.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
  window->setPage(page);
  host.set_main_window(window);

  QWebEngineScript script;
  script.setName(QStringLiteral("orvelle-page-api"));
  // The file channel's key lives only in this script's closure.
  script.setSourceCode(QString(ctx.page_api_script).replace(QStringLiteral("@ORVELLE_FILE_KEY@"),
                                                            QString::fromStdString(files->key())));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);

  auto* channel = new QWebChannel(page);
  auto* bridge = new Bridge(host, dispatcher, page, page);
  channel->registerObject(QStringLiteral("orvelle"), bridge);
  files->attach(page);
  bridge->set_file_channel(files);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  host.set_main_page_events([bridge](const std::string& name, const orvelle::json& payload) {
    bridge->send_event(QString::fromStdString(name), payload);
  });
  web_pages.attach(window, page, bridge);

  // The page zooms its canvas itself; the web view's own zoom stays at 1.
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [page](bool) { page->setZoomFactor(1.0); });

  // Quitting: the page gets up to 10 s to take up the flush request and then
  // as long as its flush runs (within a bound); once it wrote everything,
  // every labelled window's geometry is saved and the program exits with 0.
  // A flush on a busy disk can take longer than that; ending it would lose
  // the last edits. A flush the data directory refused is never the end
  // without a word (QuitController).
  auto exited = std::make_shared<bool>(false);
  auto finish_quit = [exited, page](bool answered, const char* what) {
    if (*exited) return;
    *exited = true;
    log_quit(what);
    save_all_labelled_windows();
    // A page that did not answer is stuck (a script in an endless loop, say):
    // it can write nothing any more, and the engine's orderly shutdown would
    // wait for it. Its process is ended first.
    if (!answered) {
      const qint64 pid = page->renderProcessPid();
      if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    QCoreApplication::exit(0);
  };
  QuitController::Hooks quit_hooks;
  quit_hooks.send = [bridge](const QString& name, const orvelle::json& payload) { bridge->send_event(name, payload); };
  quit_hooks.main_window = [&host] { return host.main_window(); };
  quit_hooks.finish = finish_quit;
  quit_hooks.log = log_quit;
  quit_hooks.note_picked_folder = [&host](const std::string& dir) { note_dialog_result(host, {dir}, true, false); };
  auto* quit = new QuitController(g_quitting, std::move(quit_hooks), &app);
  bridge->on_page_event(QStringLiteral("qlm-flush-done"), [quit](const orvelle::json& p) { quit->on_flush_done(p); });
  // The page says at once that its flush has begun: it is not stuck, and
  // its writes are waited for.
  bridge->on_page_event(QStringLiteral("qlm-flush-started"), [quit](const orvelle::json& p) { quit->on_flush_started(p); });
  bridge->on_page_event(QStringLiteral("qlm-save-unsaved-done"), [quit](const orvelle::json& p) { quit->on_save_done(p); });
  auto request_quit = [quit](orvelle::QuitTrigger trigger) { quit->request(trigger); };
  auto show_main = [&host] { show_and_focus(host.main_window()); };
  orderly_exit = [request_quit] { request_quit(orvelle::QuitTrigger::Menu); };

  // A close of the main window hides it while a tray can bring it back
  // (asked at every close: a tray host may come and go). Without one the
  // close quits, so that the user can always end the program.
  window->before_close = [window, request_quit]() -> bool {
    const auto geom = window_geometry_now(window);
    if (!g_quitting && QSystemTrayIcon::isSystemTrayAvailable()) {
      window->hide();
      if (geom) write_window_geometry(QString::fromLatin1(kMainLabel), *geom);
      return false;
    }
    if (geom) write_window_geometry(QString::fromLatin1(kMainLabel), *geom);
    request_quit(orvelle::QuitTrigger::Close);
    return false;
  };

  window->setWindowTitle(QString::fromUtf8(kMainTitle));
  window->setMinimumSize(kMinWidth, kMinHeight);
  window->resize(kMainWidth, kMainHeight);
  center_on_screen(window);
  window->load(QUrl(app_url(QStringLiteral("index.html"))));
  window->show();
  window->activateWindow();

  install_terminate_handler(window, [request_quit] { request_quit(orvelle::QuitTrigger::Signal); });

  std::unique_ptr<AppTray> tray;
  auto build_tray = [&host, show_main, request_quit] {
    TrayActions actions;
    actions.show = show_main;
    actions.hide = [&host] {
      if (QWidget* w = host.main_window()) w->hide();
    };
    actions.quit = [request_quit] { request_quit(orvelle::QuitTrigger::Menu); };
    return std::make_unique<AppTray>(std::move(actions));
  };
  setup_app(host, window, build_tray, tray);

  const int code = app.exec();
  mark_event_loop_ended();
  web_pages.shutting_down();
  updater.event_loop_ended();
  tray.reset();
  executor.wait_all();
  delete window;
  return code;
}

}  // namespace orvelle::shell
