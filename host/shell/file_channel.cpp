/*
 * Moves file bytes, oversized call arguments and oversized answers between the page and the disk
 * through the engine's own requests and downloads. Reads are answered directly from a scheme
 * request. A write or a blob read becomes a download: start stores the call in pending_ under its
 * blob address and asks the engine to fetch it, then on_download matches the request to that entry
 * and steers it into a staged file. A pending call ends through take, which removes the entry
 * before its callback runs. pending_ has no lock and belongs to the event-loop thread; kept_ is
 * guarded by its mutex.
 */
#include "file_channel.hpp"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QThreadPool>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>

#include "app_config.hpp"
#include "bridge_input.hpp"
#include "orvelle/file_channel.hpp"
#include "orvelle/grants.hpp"
#include "orvelle/plugin_files.hpp"

namespace orvelle::shell {

using orvelle::CommandResult;
namespace fc = orvelle::file_channel;

namespace {

// The engine has not started a write it was asked for within this time:
// the page is told instead of waiting for ever.
constexpr int kStartTimeoutMs = 60000;
// A kept answer the page has not read by then is dropped (a page that was
// reloaded meanwhile never will).
constexpr qint64 kKeptAnswerMs = 60000;

// Success leaves *error untouched, so the caller passes in an empty string and tests that
// afterwards; an empty result alone may just be an empty file. The cap itself is still allowed:
// with kMaxBlobRead, 536870912 bytes are read and 536870913 are refused.
std::string read_whole(const std::filesystem::path& p, qint64 cap, std::string* error) {
  QFile f(QString::fromStdString(p.string()));
  if (!f.open(QIODevice::ReadOnly)) {
    *error = f.errorString().toStdString();
    return {};
  }
  if (f.size() > cap) {
    *error = "参数过大";
    return {};
  }
  const QByteArray all = f.readAll();
  return std::string(all.constData(), static_cast<size_t>(all.size()));
}

// Header names are compared in lower case because HTTP ignores their case, so kKeyHeader has to be
// lower case itself. The first header of that name decides, whether its value matches or not.
bool key_in(const QMap<QByteArray, QByteArray>& headers, const std::string& key) {
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    if (it.key().toLower().toStdString() == fc::kKeyHeader) return fc::key_matches(it.value().toStdString(), key);
  }
  return false;
}

// Answers a job with the bytes of a file opened for it, or fails it with no
// content.
void reply_opened(QWebEngineUrlRequestJob* job, orvelle::Expected<orvelle::page_fs::OpenedFile> opened,
                  const char* type) {
  if (!opened) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // A child of the job, so the file stays open while the engine reads the reply and goes away with
  // the job.
  auto* file = new QFile(job);
  // AutoCloseHandle hands the descriptor to the QFile, but only once open succeeds. Until then
  // `opened` keeps it, which is why release() comes after the failure branch: released earlier, a
  // failed open would leak it; not released at all, it would have two owners.
  if (!file->open(opened.value().fd(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    delete file;
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  opened.value().release();  // the QFile owns it now
  job->reply(type, file);
}

}  // namespace

FileChannel::FileChannel(ShellHost& host, QObject* parent)
    : QObject(parent), host_(host), key_(fc::new_key()), staging_dir_(host.config_dir() / "staging") {
  // What an earlier run left there (a call cut by a quit or a kill) is of
  // no use to anyone.
  std::error_code ec;
  std::filesystem::remove_all(staging_dir_, ec);
  std::filesystem::create_directories(staging_dir_, ec);
  // Argument texts of calls pass through this folder, so other users are kept out. The mode is set
  // after creation because the process's umask shapes what create_directories gives. Errors end up
  // in ec and do not stop the start.
  std::filesystem::permissions(staging_dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
}

bool FileChannel::is_file_request(const QUrl& url) {
  // The prefix is compared with the still encoded path, the same form serve passes on, so an
  // escaped slash is not taken for a real one.
  const QString path = url.path(QUrl::FullyEncoded);
  return path.startsWith(QLatin1String(fc::kAddressPrefix.data(), fc::kAddressPrefix.size())) ||
         path.startsWith(QLatin1String(fc::kAnswerPrefix.data(), fc::kAnswerPrefix.size()));
}

void FileChannel::serve(QWebEngineUrlRequestJob* job) {
  // Whatever is refused gets no content, only the failure; the page asks the
  // command channel for the reason.
  if (job->requestMethod() != "GET" || job->initiator().toString() != app_origin() ||
      !key_in(job->requestHeaders(), key_)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const std::string address = job->requestUrl().path(QUrl::FullyEncoded).toStdString();
  // Kept answers branch off before any path decoding: what follows their prefix is a token and has
  // no meaning in the file scope.
  if (address.starts_with(fc::kAnswerPrefix)) {
    serve_answer(job, fc::answer_token(address));
    return;
  }
  run_guarded(
      [&] {
        auto path = fc::decode_address_path(address);
        if (!path) {
          job->fail(QWebEngineUrlRequestJob::UrlInvalid);
          return;
        }
        reply_opened(job, orvelle::page_fs::open_read(host_.fs_scope(), path.value()), "application/octet-stream");
      },
      [&](std::string) { job->fail(QWebEngineUrlRequestJob::RequestFailed); });
}

bool FileChannel::is_plugin_request(const QUrl& url) {
  const auto& prefix = orvelle::plugin_files::kAddressPrefix;
  return url.path(QUrl::FullyEncoded).startsWith(QLatin1String(prefix.data(), prefix.size()));
}

void FileChannel::serve_plugin(QWebEngineUrlRequestJob* job) {
  // The main page's own elements only; the child views' profile never gets
  // here (its handler refuses the whole scheme).
  if (job->requestMethod() != "GET" || job->initiator().toString() != app_origin()) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  run_guarded(
      [&] {
        const std::string address = job->requestUrl().path(QUrl::FullyEncoded).toStdString();
        // The content type is worked out from the address text, not from the opened file.
        reply_opened(job, orvelle::plugin_files::open(host_.fs_scope(), orvelle::recorded_data_dir(host_), address),
                     orvelle::plugin_files::content_type(address));
      },
      [&](std::string) { job->fail(QWebEngineUrlRequestJob::RequestFailed); });
}

// Has to run before write_blob or read_blob, which fail while page_ is null. Attach a page once: a
// second connection to the same profile would deliver each download twice, and the second pass
// would find the start timer gone and cancel the download.
void FileChannel::attach(QWebEnginePage* page) {
  page_ = page;
  connect(page->profile(), &QWebEngineProfile::downloadRequested, this, &FileChannel::on_download);
}

// Early refusals call `done` before this function returns, so a caller must have its own state
// ready beforehand. After start has taken the call, the result comes later from the timer or the
// download.
void FileChannel::write_blob(const std::string& path, const std::string& url, bool append, bool sync, Done done) {
  if (!page_) {
    done(CommandResult::failure("页面不可用"));
    return;
  }
  if (!fc::is_page_blob_address(url, app_origin().toStdString())) {
    done(CommandResult::failure("invalid option `url`: expected a blob address of the page"));
    return;
  }
  auto staged = orvelle::page_fs::stage_write(host_.fs_scope(), path);
  if (!staged) {
    done(CommandResult::failure(staged.error()));
    return;
  }
  Pending p;
  p.path = path;
  p.staged = staged.value();
  p.append = append;
  p.sync = sync;
  p.done = std::move(done);
  start(QString::fromStdString(url), std::move(p));
}

void FileChannel::read_blob(const std::string& url, ReadDone done) {
  using R = orvelle::Expected<std::string>;
  if (!page_) {
    done(R::failure("页面不可用"));
    return;
  }
  if (!fc::is_page_blob_address(url, app_origin().toStdString())) {
    done(R::failure("invalid call: expected a blob address of the page"));
    return;
  }
  Pending p;
  // A name of the host's own in its own folder: nothing of the page's.
  p.staged.target = staging_dir_ / ("call-" + fc::new_key().substr(0, 16) + ".part");
  // Target and staged file are the same path because a read has nothing to rename: the file is
  // read back and discarded. The fresh key in its name keeps simultaneous calls apart.
  p.staged.staged = p.staged.target;
  p.read_done = std::move(done);
  start(QString::fromStdString(url), std::move(p));
}

// The blob address is the sole link between a call and its download, so one address can serve one
// call at a time. A set read_done marks a read; otherwise `done` must be set, as the refusal below
// calls it unchecked.
void FileChannel::start(const QString& key, Pending p) {
  if (pending_.count(key)) {
    if (p.read_done) p.read_done(orvelle::Expected<std::string>::failure("invalid call: this address is being read already"));
    else p.done(CommandResult::failure("invalid option `url`: this address is being written already"));
    return;
  }
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  const std::string target = p.staged.target.string();
  const bool read = static_cast<bool>(p.read_done);
  // Ending the call here also removes its entry, so a download that turns up after the timeout
  // finds nothing in pending_ and is cancelled.
  connect(timer, &QTimer::timeout, this, [this, key, target, read] {
    if (read) finish_read(key, orvelle::Expected<std::string>::failure("读取调用参数失败（保存没有开始）"));
    else finish(key, CommandResult::failure("写入文件失败：" + target + "（保存没有开始）"));
  });
  p.start_timer = timer;
  // Stored before download() is called, since on_download recognises the request by this entry.
  pending_[key] = std::move(p);
  timer->start(kStartTimeoutMs);
  page_->download(QUrl(key));
}

void FileChannel::on_download(QWebEngineDownloadRequest* d) {
  // Only downloads of the main page are looked at; the page's own download
  // links and anything it did not hand over are refused.
  if (!page_ || d->page() != page_) return;
  const QString key = d->url().toString();
  auto it = pending_.find(key);
  // A null start_timer means a download was already taken for this address; a second one would
  // write into the same staged file.
  if (it == pending_.end() || it->second.start_timer == nullptr || d->isSavePageDownload()) {
    d->cancel();
    return;
  }
  Pending& p = it->second;
  p.start_timer->stop();
  p.start_timer->deleteLater();
  p.start_timer = nullptr;
  // An early refusal that saves the disk space. The engine reports -1 when it does not know the
  // size, which passes here, so read_whole checks the saved file again.
  if (p.read_done && d->totalBytes() > kMaxBlobRead) {
    d->cancel();
    // This erases the entry `p` refers to, so `p` must not be used afterwards.
    finish_read(key, orvelle::Expected<std::string>::failure("读取调用参数失败（参数过大）"));
    return;
  }
  d->setDownloadDirectory(QString::fromStdString(p.staged.staged.parent_path().string()));
  d->setDownloadFileName(QString::fromStdString(p.staged.staged.filename().string()));
  connect(d, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, d, key] {
    if (!d->isFinished()) return;
    // Looked up again because the call may have ended since the download was accepted; the
    // iterator from outside may no longer be valid.
    auto it = pending_.find(key);
    d->deleteLater();
    if (it == pending_.end()) return;
    // A copy, not a move: the entry stays in pending_ until finish or finish_read, so the address
    // counts as busy even while the commit is running.
    const Pending p = it->second;
    if (d->state() != QWebEngineDownloadRequest::DownloadCompleted) {
      const std::string why = d->interruptReasonString().toStdString();
      // An interrupted download could still be resumed, so it is cancelled before its partial file
      // is discarded. The reason is read first, while the request is still in the interrupted
      // state.
      if (d->state() == QWebEngineDownloadRequest::DownloadInterrupted) d->cancel();
      orvelle::page_fs::discard_staged(p.staged);
      const std::string reason = why.empty() ? std::string("保存被中断") : why;
      if (p.read_done) finish_read(key, orvelle::Expected<std::string>::failure("读取调用参数失败（" + reason + "）"));
      else finish(key, CommandResult::failure("写入文件失败：" + p.staged.target.string() + "（" + reason + "）"));
      return;
    }
    if (p.read_done) {
      std::string error;
      std::string text = read_whole(p.staged.staged, kMaxBlobRead, &error);
      // Discarded whether or not the reading worked, before the callback can start anything new.
      orvelle::page_fs::discard_staged(p.staged);
      finish_read(key, error.empty() ? orvelle::Expected<std::string>::success(std::move(text))
                                     : orvelle::Expected<std::string>::failure("读取调用参数失败（" + error + "）"));
      return;
    }
    // Syncing tens of megabytes to disk takes a while: off the event loop.
    QPointer<FileChannel> self(this);
    ShellHost* host = &host_;
    // The worker gets copies and leaves pending_ alone. The host is a plain pointer and must
    // outlive the task; `self` is tested back on the event-loop thread, where the channel may have
    // been destroyed meanwhile.
    QThreadPool::globalInstance()->start([self, host, p, key] {
      orvelle::Status s = orvelle::page_fs::commit_staged(host->fs_scope(), p.path, p.staged, p.append, p.sync);
      CommandResult r = s ? CommandResult::success() : CommandResult::failure(s.error());
      run_on_gui([self, key, r] {
        if (self) self->finish(key, r);
      });
    });
  });
  // Accepted last: folder and file name can be set only before this, and the finish handler must
  // already be connected.
  d->accept();
}

std::optional<FileChannel::Pending> FileChannel::take(const QString& url) {
  auto it = pending_.find(url);
  if (it == pending_.end()) return std::nullopt;
  // Moved out and erased before any callback runs. A callback may therefore start a new call for
  // the same address, and a second attempt to end this one gets nothing, which keeps callbacks to
  // one run.
  Pending p = std::move(it->second);
  pending_.erase(it);
  if (p.start_timer) {
    p.start_timer->stop();
    p.start_timer->deleteLater();
  }
  return p;
}

void FileChannel::finish_read(const QString& url, orvelle::Expected<std::string> r) {
  if (auto p = take(url); p && p->read_done) p->read_done(std::move(r));
}

std::string FileChannel::keep_answer(std::string text) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  std::string token = fc::new_key();
  std::lock_guard lock(kept_mutex_);
  // Old answers are swept when a new one is kept; no timer does it. One kept at 1000 ms survives a
  // sweep at 61000 (age 60000) and goes at 61001.
  for (auto it = kept_.begin(); it != kept_.end();) {
    it = now - it->second.at > kKeptAnswerMs ? kept_.erase(it) : std::next(it);
  }
  kept_[token] = Kept{std::move(text), now};
  return token;
}

void FileChannel::serve_answer(QWebEngineUrlRequestJob* job, const std::string& token) {
  std::string text;
  {
    std::lock_guard lock(kept_mutex_);
    auto it = kept_.find(token);
    if (token.empty() || it == kept_.end()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // Taken out and erased under the one lock, so of two requests with the same token the second
    // gets UrlNotFound. The reply is built after the lock is released, so a large text does not
    // hold up keep_answer.
    text = std::move(it->second.text);
    kept_.erase(it);
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply("application/json; charset=utf-8", buffer);
}

void FileChannel::finish(const QString& url, CommandResult r) {
  if (auto p = take(url); p && p->done) p->done(std::move(r));
}

}  // namespace orvelle::shell
