#include "file_channel.hpp"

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

namespace orvelle::shell {

using orvelle::CommandResult;
namespace fc = orvelle::file_channel;

namespace {

// The engine has not started a write it was asked for within this time:
// the page is told instead of waiting for ever.
constexpr int kStartTimeoutMs = 60000;

bool key_in(const QMap<QByteArray, QByteArray>& headers, const std::string& key) {
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    if (it.key().toLower().toStdString() == fc::kKeyHeader) return fc::key_matches(it.value().toStdString(), key);
  }
  return false;
}

}  // namespace

FileChannel::FileChannel(ShellHost& host, QObject* parent) : QObject(parent), host_(host), key_(fc::new_key()) {}

bool FileChannel::is_file_request(const QUrl& url) {
  return url.path(QUrl::FullyEncoded).startsWith(QLatin1String(fc::kAddressPrefix.data(), fc::kAddressPrefix.size()));
}

void FileChannel::serve(QWebEngineUrlRequestJob* job) {
  // Whatever is refused gets no content, only the failure; the page asks the
  // command channel for the reason.
  if (job->requestMethod() != "GET" || job->initiator().toString() != app_origin() ||
      !key_in(job->requestHeaders(), key_)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  run_guarded(
      [&] {
        auto path = fc::decode_address_path(job->requestUrl().path(QUrl::FullyEncoded).toStdString());
        if (!path) {
          job->fail(QWebEngineUrlRequestJob::UrlInvalid);
          return;
        }
        auto opened = orvelle::page_fs::open_read(host_.fs_scope(), path.value());
        if (!opened) {
          job->fail(QWebEngineUrlRequestJob::UrlNotFound);
          return;
        }
        auto* file = new QFile(job);
        if (!file->open(opened.value().fd(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
          delete file;
          job->fail(QWebEngineUrlRequestJob::RequestFailed);
          return;
        }
        opened.value().release();  // the QFile owns it now
        job->reply("application/octet-stream", file);
      },
      [&](std::string) { job->fail(QWebEngineUrlRequestJob::RequestFailed); });
}

void FileChannel::attach(QWebEnginePage* page) {
  page_ = page;
  connect(page->profile(), &QWebEngineProfile::downloadRequested, this, &FileChannel::on_download);
}

void FileChannel::write_blob(const std::string& path, const std::string& url, bool append, Done done) {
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
  const QString key = QString::fromStdString(url);
  if (pending_.count(key)) {
    done(CommandResult::failure("invalid option `url`: this address is being written already"));
    return;
  }
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  const std::string target = staged.value().target.string();
  connect(timer, &QTimer::timeout, this, [this, key, target] {
    finish(key, CommandResult::failure("写入文件失败：" + target + "（保存没有开始）"));
  });
  pending_[key] = Pending{path, staged.value(), append, std::move(done), timer};
  timer->start(kStartTimeoutMs);
  page_->download(QUrl(key));
}

void FileChannel::on_download(QWebEngineDownloadRequest* d) {
  // Only downloads of the main page are looked at; the page's own download
  // links and anything it did not hand over are refused.
  if (!page_ || d->page() != page_) return;
  const QString key = d->url().toString();
  auto it = pending_.find(key);
  if (it == pending_.end() || it->second.start_timer == nullptr || d->isSavePageDownload()) {
    d->cancel();
    return;
  }
  Pending& p = it->second;
  p.start_timer->stop();
  p.start_timer->deleteLater();
  p.start_timer = nullptr;
  d->setDownloadDirectory(QString::fromStdString(p.staged.staged.parent_path().string()));
  d->setDownloadFileName(QString::fromStdString(p.staged.staged.filename().string()));
  connect(d, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, d, key] {
    if (!d->isFinished()) return;
    auto it = pending_.find(key);
    d->deleteLater();
    if (it == pending_.end()) return;
    const Pending p = it->second;
    if (d->state() != QWebEngineDownloadRequest::DownloadCompleted) {
      const std::string why = d->interruptReasonString().toStdString();
      if (d->state() == QWebEngineDownloadRequest::DownloadInterrupted) d->cancel();
      orvelle::page_fs::discard_staged(p.staged);
      finish(key, CommandResult::failure("写入文件失败：" + p.staged.target.string() + "（" +
                                         (why.empty() ? std::string("保存被中断") : why) + "）"));
      return;
    }
    // Syncing tens of megabytes to disk takes a while: off the event loop.
    QPointer<FileChannel> self(this);
    ShellHost* host = &host_;
    QThreadPool::globalInstance()->start([self, host, p, key] {
      orvelle::Status s = orvelle::page_fs::commit_staged(host->fs_scope(), p.path, p.staged, p.append);
      CommandResult r = s ? CommandResult::success() : CommandResult::failure(s.error());
      run_on_gui([self, key, r] {
        if (self) self->finish(key, r);
      });
    });
  });
  d->accept();
}

void FileChannel::finish(const QString& url, CommandResult r) {
  auto it = pending_.find(url);
  if (it == pending_.end()) return;
  Done done = std::move(it->second.done);
  if (QTimer* t = it->second.start_timer) {
    t->stop();
    t->deleteLater();
  }
  pending_.erase(it);
  if (done) done(std::move(r));
}

}  // namespace orvelle::shell
