/*
 * Provides the host's services on top of Qt: thread pools for background work, the user's folders,
 * opening links and folders with the desktop's program, and running functions on the GUI thread.
 * Worker threads reach the GUI by queued calls on the application object. Once
 * mark_event_loop_ended() has been called, run_on_gui_and_wait() gives up instead of waiting for a
 * loop that no longer runs.
 */
#include "shell_host.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <future>

#include "app_config.hpp"

namespace orvelle::shell {

QtExecutor::QtExecutor() {
  // At least two threads even on a single core, so one long task does not hold up the rest.
  async_.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
  blocking_.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
  // A single thread is what keeps the ordered tasks in sequence; a second one would let them
  // overlap.
  ordered_.setMaxThreadCount(1);
}

void QtExecutor::spawn(std::function<void()> task) { async_.start(std::move(task)); }
void QtExecutor::spawn_blocking(std::function<void()> task) { blocking_.start(std::move(task)); }
void QtExecutor::spawn_ordered(std::function<void()> task) { ordered_.start(std::move(task)); }
// In this order, async or blocking work queued by an ordered task is still waited for, and so is
// blocking work queued by an async task.
void QtExecutor::wait_all() {
  ordered_.waitForDone();
  async_.waitForDone();
  blocking_.waitForDone();
}

static std::filesystem::path to_path(const QString& s) { return std::filesystem::path(s.toStdString()); }

ShellHost::ShellHost() {
  // The roaming configuration folder of the user joined with the identifier.
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  config_dir_ = to_path(QDir(base).filePath(kIdentifier));
  // With an error code these calls do not throw, so a folder that cannot be created does not stop
  // the constructor.
  std::error_code ec;
  std::filesystem::create_directories(config_dir_, ec);
  // Replacing the rights gives mode 0700, also for a folder that already existed with wider ones.
  std::filesystem::permissions(config_dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
}

std::filesystem::path ShellHost::config_dir() const { return config_dir_; }

// Uses Qt's global pool, which QtExecutor::wait_all() does not cover.
void ShellHost::run_in_background(std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); }

std::filesystem::path ShellHost::documents_dir() const {
  return to_path(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
}
std::filesystem::path ShellHost::home_dir() const { return to_path(QDir::homePath()); }
std::filesystem::path ShellHost::downloads_dir() const {
  return to_path(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
}
// The data location, not the configuration one: usually under ~/.local/share on Linux, where
// config_dir() is under ~/.config.
std::filesystem::path ShellHost::app_data_dir() const {
  return to_path(QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(kIdentifier));
}

// The desktop's own opener (xdg-open) with the target as its one argument:
// no command interpreter and no command line that could be split
// differently. It is not waited for.
static std::optional<std::string> launch_opener(const QString& target) {
  // Looked up in PATH on each call. An empty result of launch_opener() means the opener was
  // started, not that it managed to open the target.
  const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (program.isEmpty()) return std::string("找不到系统的打开程序 xdg-open");
  QProcess process;
  process.setProgram(program);
  process.setArguments({target});
  // Keeps the opener from reading the terminal this program was started from.
  process.setStandardInputFile(QProcess::nullDevice());
  if (!process.startDetached()) return "无法启动 xdg-open：" + process.errorString().toStdString();
  return std::nullopt;
}

std::optional<std::string> ShellHost::open_folder(const std::filesystem::path& folder) {
  return launch_opener(QString::fromStdString(folder.string()));
}

// The checked link, parsed by the URL class and handed on fully encoded
// (international host names in their ASCII form).
std::optional<std::string> ShellHost::open_url(const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::TolerantMode);
  // A link without a host, such as a mailto: one, is turned down here as well.
  if (!u.isValid() || u.host().isEmpty()) return std::string("无效的链接");
  return launch_opener(QString::fromLatin1(u.toEncoded()));
}

namespace {
// Atomic because worker threads poll it while another thread sets it.
std::atomic<bool> g_loop_ended{false};
}

void mark_event_loop_ended() { g_loop_ended = true; }

bool run_on_gui_and_wait(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (!app || g_loop_ended) return false;
  // On the GUI thread the function runs directly; waiting there for a queued call would block the
  // very loop that has to run it.
  if (QThread::currentThread() == app->thread()) {
    fn();
    return true;
  }
  // Shared with the queued call, because this function may return before that call runs or is
  // dropped.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  QMetaObject::invokeMethod(
      app,
      [fn = std::move(fn), done] {
        fn();
        done->set_value();
      },
      Qt::QueuedConnection);
  // Waits in steps of 20 ms so that the end of the loop is noticed; a plain wait could hang at
  // exit. False means the function was not seen to finish.
  while (ran.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (g_loop_ended) return false;
  }
  return true;
}

// Does not wait: from another thread the function runs some time after this returns, so whatever
// it captures must live until then. Without an application it is dropped.
void run_on_gui(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace orvelle::shell
