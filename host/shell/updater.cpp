/*
 * Checks an update feed, downloads and installs a newer release, and restarts the process into it.
 * The network code is synchronous for its caller: each request spins a local QEventLoop, and each
 * redirect hop is a new request whose address is checked first. install() leaves a PendingRestart
 * in a global, asks the GUI thread for an exit and blocks until event_loop_ended() releases it.
 * exec_pending_restart() then takes that record and replaces the process, falling back to the
 * previous program if the new one cannot start.
 */
#include "updater.hpp"

#include <unistd.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app_config.hpp"
#include "endpoints.hpp"
#include "orvelle/update.hpp"
#include "shell_host.hpp"

namespace orvelle::shell {

namespace up = orvelle::update;
using orvelle::CommandResult;
using orvelle::Expected;
using orvelle::json;

namespace {

// The loops count hops from 0 to 10 inclusive, so ten redirects are followed with eleven requests;
// a redirect in the eleventh answer ends in the "too many" error.
constexpr int kMaxRedirects = 10;

// One installation at a time, for the life of the process.
std::atomic<bool> g_installing{false};

// The restart an installation left for main.
struct PendingRestart {
  // The first two are executables to start. The last two serve only the way back:
  // restore_current() gets them if the new program does not start.
  std::filesystem::path program;
  std::filesystem::path previous_program;
  std::filesystem::path root;
  std::string previous_target;
};
std::mutex g_restart_mutex;
std::optional<PendingRestart> g_restart;

// Set once the event loop has returned.
std::mutex g_exit_mutex;
std::condition_variable g_exit_cv;
// The condition the wait in install() tests. It is never set back, so an installation that reaches
// its wait after the loop has ended returns at once.
bool g_loop_ended = false;

QString status_text(int status) { return QString::number(status); }

// User name and password are cut from the address, because this text goes into a message shown to
// the user.
std::string address_refusal(const QUrl& u) {
  return "更新地址不被允许（只接受 https）：" + u.toString(QUrl::RemoveUserInfo).toStdString();
}

bool allowed(const QUrl& u) {
  return u.isValid() && up::address_allowed(u.scheme().toStdString(), u.host().toStdString(), u.port(),
                                            endpoints().test_build);
}

QNetworkRequest make_request(const QUrl& u, int stall_ms) {
  QNetworkRequest req(u);
  // Every hop is checked here, so the engine follows none on its own.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // This limits silence, not the whole transfer: the timer starts again whenever bytes move, so a
  // slow but steady download is not cut off.
  req.setTransferTimeout(stall_ms);
  req.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("orvelle/%1").arg(kVersion));
  // Bytes as sent: a length the server announces is the length on disk.
  req.setRawHeader("Accept-Encoding", "identity");
  return req;
}

// Yields 0 when no HTTP answer arrived, since an invalid QVariant converts to 0. The callers read
// 0 as "could not connect".
int http_status(QNetworkReply* r) { return r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

// The redirect's next address, or nullopt when the answer is no redirect.
std::optional<QUrl> redirect_of(QNetworkReply* r, const QUrl& from) {
  const int s = http_status(r);
  if (s < 300 || s > 399) return std::nullopt;
  const QVariant target = r->attribute(QNetworkRequest::RedirectionTargetAttribute);
  // A 3xx answer without a target, such as 304, is not followed; the callers then report it as an
  // unexpected status.
  if (!target.isValid()) return std::nullopt;
  return from.resolved(target.toUrl());
}

// The manifest's body; nullopt for "no newer release" (204).
Expected<std::optional<std::string>> fetch_manifest(const std::string& address) {
  using E = Expected<std::optional<std::string>>;
  // The manager is local, so it belongs to the calling thread and its replies are served by the
  // loop below.
  QNetworkAccessManager nam;
  QUrl url(QString::fromStdString(address));
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (!allowed(url)) return E::failure(address_refusal(url));
    QEventLoop loop;
    QNetworkReply* reply = nam.get(make_request(url, 30000));
    reply->setReadBufferSize(256 * 1024);
    QByteArray body;
    bool too_large = false;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
      const QVariant len = reply->header(QNetworkRequest::ContentLengthHeader);
      // An announced length over the limit ends the request before the body is read. The count in
      // readyRead covers answers that announce no length.
      if (len.isValid() && len.toULongLong() > up::kManifestLimit) {
        too_large = true;
        reply->abort();
      }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
      if (too_large) return;
      body += reply->readAll();
      if (static_cast<std::uint64_t>(body.size()) > up::kManifestLimit) {
        too_large = true;
        reply->abort();
      }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished emits no second signal, and exec() would then wait for
    // ever.
    if (!reply->isFinished()) loop.exec();
    // Declared last, so the reply is deleted before the locals its handlers capture by reference,
    // on every way out of this pass.
    std::unique_ptr<QNetworkReply> owned(reply);
    // Tested before the status, because abort() leaves an error on the reply that would otherwise
    // be reported as a failed connection.
    if (too_large) return E::failure("更新清单过大（超过 1 MiB）");
    if (auto next = redirect_of(reply, url)) {
      url = *next;
      continue;
    }
    const int status = http_status(reply);
    // Qt also sets an error for 4xx and 5xx answers. The status < 300 part lets those through to
    // the message with their number, while a 200 cut off midway counts as a connection failure.
    if (status == 0 || (reply->error() != QNetworkReply::NoError && status < 300))
      return E::failure("无法连接更新源：" + reply->errorString().toStdString());
    if (status == 204) return E::success(std::nullopt);
    if (status < 200 || status > 299)
      return E::failure("更新源返回状态 " + status_text(status).toStdString());
    body += reply->readAll();
    return E::success(body.toStdString());
  }
  return E::failure("更新源重定向次数过多");
}

// The feed's release; nullopt when it offers none (or none newer).
Expected<std::optional<up::Release>> newest_release() {
  using E = Expected<std::optional<up::Release>>;
  const Endpoints& ep = endpoints();
  if (ep.update_feed.empty() || ep.update_public_key.empty()) return E::failure(up::kNotConfigured);
  auto body = fetch_manifest(up::expand_feed_address(ep.update_feed, kVersion));
  if (!body) return E::failure(body.error());
  // Two layers: a failed Expected is an error, while a success holding nullopt means the feed has
  // nothing to offer.
  if (!body.value()) return E::success(std::nullopt);
  auto release = up::parse_manifest(*body.value());
  if (!release) return E::failure(release.error());
  // Compared before the package fields, so a manifest that is not newer gives "no update" even if
  // it lacks a package for this platform.
  if (!up::is_newer(release.value(), kVersion)) return E::success(std::nullopt);
  if (release.value().package_url.empty() || release.value().signature.empty())
    return E::failure(std::string("更新清单无效：缺少本平台（") + up::kPlatformKey + "）的安装包或签名");
  return E::success(std::move(release).value());
}

// Streams the package into `file`, reporting progress through `report`.
orvelle::Status download(const std::string& address, up::PackageFile& file,
                         const std::function<void(const json&)>& report) {
  QNetworkAccessManager nam;
  QUrl url(QString::fromStdString(address));
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (!allowed(url)) return orvelle::status_error(address_refusal(url));
    QEventLoop loop;
    QNetworkReply* reply = nam.get(make_request(url, 60000));
    // Bounded in memory: the engine holds at most this much before it is
    // written out.
    reply->setReadBufferSize(4 * 1024 * 1024);
    bool receiving = false;
    std::optional<std::uint64_t> total;
    std::optional<up::ProgressPacer> pacer;
    std::string failure;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
      const int s = http_status(reply);
      // Only a 2xx answer is written to the file. The receiving flag also keeps a repeated signal
      // from starting the pacer afresh.
      if (s < 200 || s > 299 || receiving) return;
      receiving = true;
      const QVariant len = reply->header(QNetworkRequest::ContentLengthHeader);
      if (len.isValid()) total = len.toULongLong();
      if (total && *total > up::kPackageLimit) {
        failure = up::kTooLarge;
        reply->abort();
        return;
      }
      pacer.emplace(total, up::ProgressPacer::Clock::now());
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
      // Read before any test: the read buffer is bounded, and a body left in it would stall the
      // reply once the buffer is full.
      const QByteArray chunk = reply->readAll();  // other answers' bodies are dropped
      if (!receiving || !failure.empty() || chunk.isEmpty()) return;
      // The smaller bound applies: with 50 MB announced the limit handed to write() is 50 MB, and
      // with no length it is kPackageLimit.
      const std::uint64_t limit = total ? std::min(*total, up::kPackageLimit) : up::kPackageLimit;
      if (auto s = file.write(chunk.constData(), static_cast<std::size_t>(chunk.size()), limit); !s) {
        failure = s.error();
        reply->abort();
        return;
      }
      if (auto ev = pacer->chunk(static_cast<std::uint64_t>(chunk.size()), up::ProgressPacer::Clock::now())) report(*ev);
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    std::unique_ptr<QNetworkReply> owned(reply);
    if (!failure.empty()) return orvelle::status_error(failure);
    if (auto next = redirect_of(reply, url)) {
      url = *next;
      continue;
    }
    const int status = http_status(reply);
    if (status == 0 || (reply->error() != QNetworkReply::NoError && status < 300))
      return orvelle::status_error("下载更新包失败：" + reply->errorString().toStdString());
    if (status < 200 || status > 299)
      return orvelle::status_error("下载更新包失败：服务器返回状态 " + status_text(status).toStdString());
    // Catches a transfer that ended early without a network error. It needs an announced length;
    // otherwise only the test for an empty file applies.
    if (total && file.size() != *total) return orvelle::status_error("下载更新包失败：数据不完整");
    if (file.size() == 0) return orvelle::status_error("下载更新包失败：更新包为空");
    return orvelle::status_ok();
  }
  return orvelle::status_error("下载更新包失败：重定向次数过多");
}

// Resolves the link to the real path of the executable. On an error the result is an empty path,
// which find_install() then receives.
std::filesystem::path running_program() {
  std::error_code ec;
  return std::filesystem::canonical("/proc/self/exe", ec);
}

}  // namespace

Updater::Updater(EventSink sink, ExitRequest exit_request)
    : sink_(std::move(sink)), exit_request_(std::move(exit_request)) {}

void Updater::install_bodies(orvelle::CommandBodies& bodies) {
  // Both bodies capture this, so the Updater has to outlive every use of them.
  bodies.check_update = [this](orvelle::HostApi&, const orvelle::NoArgs&) { return check(); };
  bodies.install_update = [this](orvelle::HostApi&, const orvelle::NoArgs&) { return install(); };
}

CommandResult Updater::check() {
  auto release = newest_release();
  if (!release) return CommandResult::failure(release.error());
  // A null result tells the caller that nothing newer exists; errors travel as failures.
  if (!release.value()) return CommandResult::success(nullptr);
  return CommandResult::success(up::update_info(*release.value(), kVersion));
}

CommandResult Updater::install() {
  bool expected = false;
  // The exchange tests and sets in one step, so of two simultaneous calls one goes on and the
  // other is told an installation is running.
  if (!g_installing.compare_exchange_strong(expected, true)) return CommandResult::failure(up::kAlreadyRunning);
  bool restarting = false;
  // Clears the flag on each early return, so a failed attempt can be repeated. After success it
  // stays set, because the process is about to be replaced.
  struct FlagGuard {
    bool* keep;
    ~FlagGuard() {
      if (!*keep) g_installing.store(false);
    }
  } flag_guard{&restarting};

  const Endpoints& ep = endpoints();
  if (ep.update_feed.empty() || ep.update_public_key.empty()) return CommandResult::failure(up::kNotConfigured);
  // The key and the install folder are settled before the network is used, so a bad setup fails
  // without a download.
  auto key = up::parse_public_key(ep.update_public_key);
  if (!key) return CommandResult::failure(key.error());
  const auto root = up::install_root(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  auto inst = up::find_install(running_program(), root);
  if (!inst) return CommandResult::failure(inst.error());

  auto found = newest_release();
  if (!found) return CommandResult::failure(found.error());
  if (!found.value()) return CommandResult::success(false);  // withdrawn since the check
  const up::Release& rel = *found.value();

  std::optional<up::PackageFile> file;
  if (auto made = up::PackageFile::create(inst.value().root); made) file.emplace(std::move(made).value());
  else return CommandResult::failure(made.error());
  auto report = [this](const json& payload) { sink_(QStringLiteral("qlm-update-progress"), payload); };
  if (auto s = download(rel.package_url, *file, report); !s) return CommandResult::failure(s.error());
  report(json{{"phase", "installing"}});

  auto digest = file->finish();
  if (!digest) return CommandResult::failure(digest.error());
  auto installed = up::install_package(inst.value(), key.value(), rel, kVersion, file->path(), digest.value());
  // The download folder goes now: this task outlives the event loop, and the
  // process is replaced before it would end.
  file.reset();
  if (!installed) return CommandResult::failure(installed.error());
  {
    std::lock_guard<std::mutex> lock(g_restart_mutex);
    // Stored before the exit is requested, so the record is in place by the time the event loop
    // can end.
    g_restart = PendingRestart{installed.value().program, inst.value().running, inst.value().root,
                               installed.value().previous_target};
  }
  restarting = true;
  std::fprintf(stderr, "[orvelle] update %s installed; leaving to restart\n", rel.version.c_str());

  // Leave the orderly way (the page writes what it holds), then main
  // replaces the process with the new program. This task ends only once the
  // event loop is gone, so the page never hears an answer.
  run_on_gui([this] { exit_request_(); });
  std::unique_lock<std::mutex> lock(g_exit_mutex);
  g_exit_cv.wait(lock, [] { return g_loop_ended; });
  return CommandResult::success(true);
}

void Updater::remove_interrupted_downloads() {
  const auto root = up::install_root(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (const int n = up::remove_interrupted_downloads(root); n > 0)
    std::fprintf(stderr, "[orvelle] removed %d leftover(s) of an interrupted update\n", n);
}

void Updater::event_loop_ended() {
  {
    // Changing the flag under the mutex keeps the wake-up from falling between the waiter's test
    // and its sleep.
    std::lock_guard<std::mutex> lock(g_exit_mutex);
    g_loop_ended = true;
  }
  g_exit_cv.notify_all();
}

void exec_pending_restart() {
  std::optional<PendingRestart> r;
  {
    std::lock_guard<std::mutex> lock(g_restart_mutex);
    // Taken out and cleared together, so a second call finds nothing to do.
    r = g_restart;
    g_restart.reset();
  }
  if (!r) return;
  // A successful execv discards the process's memory, including stdio text not yet written.
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string program = r->program.string();
  // Only the program path is passed on; the arguments this process was started with are not.
  char* argv_new[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execv(program.c_str(), argv_new);
  // execv returns only on failure. errno is saved first because the calls that follow may change
  // it.
  const int err = errno;
  std::fprintf(stderr, "[orvelle] cannot start %s (%s); going back to the previous version\n", program.c_str(),
               std::strerror(err));
  // The link is switched back before the old program starts. If that fails, the old program is
  // still tried, since it is started by its own path.
  if (auto s = up::restore_current(r->root, r->previous_target); !s)
    std::fprintf(stderr, "[orvelle] cannot restore the current link: %s\n", s.error().c_str());
  const std::string previous = r->previous_program.string();
  char* argv_old[] = {const_cast<char*>(previous.c_str()), nullptr};
  ::execv(previous.c_str(), argv_old);
  std::fprintf(stderr, "[orvelle] cannot start %s (%s)\n", previous.c_str(), std::strerror(errno));
}

}  // namespace orvelle::shell
