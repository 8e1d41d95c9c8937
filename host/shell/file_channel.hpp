// File bytes between the application's page and the disk without the
// command channel (which carries JSON text: bytes on it travel as Base64 and
// are parsed twice).
//   - Reads: the page asks its own scheme for the file address of a path
//     (orvelle://app/_file/<percent-encoded path>) with the start's key in a
//     request header. Only a GET of the main page's own origin with the key
//     is answered, with the file's bytes; the path is made canonical and
//     checked against the page's scope like every page path. Everything
//     else fails with no content (the page then asks the command channel,
//     which answers the same refusal as a text). The key is not part of the
//     address, so the address says nothing to whoever sees it; a page of
//     another origin cannot send the header (it would need a preflight,
//     which the scheme never answers), and the child web views and the
//     browser window have a profile of their own where this scheme refuses
//     everything.
//   - Writes: the page makes a blob address of its bytes and hands it with
//     the target path to the host (fs.writeBlob). The host checks the path,
//     has the engine download its own page's blob address into a staging
//     file beside the target, then syncs it and renames it over the target
//     (page_fs::commit_staged) before it answers. A write cut short leaves
//     the old file whole.
//   - Installed plugins' files: a script element of the main page fetches
//     them from the page's own scheme by plugin id and file name, without
//     the key (an element cannot send it), and the engine checks them
//     against the integrity the loader gives it. Only a GET of the main
//     page's origin is answered, only with a regular file directly inside a
//     plugin folder of the recorded data directory (plugin_files).
//   - Large calls and answers: the argument text of a call too large for the
//     channel comes as a blob address too, saved into a folder of the host's
//     own and read back; an answer too large for the channel is kept here
//     and read once by the page from its own scheme (a one-time token, the
//     key in the header, dropped unread after a minute).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "orvelle/command.hpp"
#include "orvelle/page_fs.hpp"
#include "shell_host.hpp"

class QWebEngineDownloadRequest;
class QWebEnginePage;
class QWebEngineUrlRequestJob;
class QTimer;

namespace orvelle::shell {

class FileChannel : public QObject {
  Q_OBJECT
 public:
  FileChannel(ShellHost& host, QObject* parent = nullptr);

  // The start's key, for the page API script only.
  const std::string& key() const { return key_; }

  // True for a request of the scheme that belongs to the file channel.
  static bool is_file_request(const QUrl& url);
  // Answers a file request of the main profile's scheme handler.
  void serve(QWebEngineUrlRequestJob* job);

  // True for a request of an installed plugin's file (plugin_files), which
  // a script or style element makes without the key; answered by
  // serve_plugin.
  static bool is_plugin_request(const QUrl& url);
  void serve_plugin(QWebEngineUrlRequestJob* job);

  // The main page: its blob addresses are the only ones written, and only
  // downloads it asked for are taken.
  void attach(QWebEnginePage* page);

  using Done = std::function<void(orvelle::CommandResult)>;
  // Writes the bytes behind the page's blob address `url` to `path` (or
  // appends them); `done` runs once on the event-loop thread.
  void write_blob(const std::string& path, const std::string& url, bool append, bool sync, Done done);

  // The bytes behind the page's blob address `url` (at most kMaxBlobRead);
  // `done` runs once on the event-loop thread.
  using ReadDone = std::function<void(orvelle::Expected<std::string>)>;
  void read_blob(const std::string& url, ReadDone done);
  static constexpr qint64 kMaxBlobRead = 512LL << 20;

  // Keeps an answer's text for one read and answers its token. Thread-safe.
  std::string keep_answer(std::string text);

 private:
  struct Pending {
    std::string path;  // empty for a read into memory
    orvelle::page_fs::StagedWrite staged;
    bool append = false;
    bool sync = true;
    Done done;
    ReadDone read_done;
    QTimer* start_timer = nullptr;
  };
  void start(const QString& key, Pending p);
  void on_download(QWebEngineDownloadRequest* d);
  // Removes a call from the pending ones (stopping its start timer) and
  // hands it back; nothing when it has already ended.
  std::optional<Pending> take(const QString& url);
  void finish(const QString& url, orvelle::CommandResult r);
  void finish_read(const QString& url, orvelle::Expected<std::string> r);
  void serve_answer(QWebEngineUrlRequestJob* job, const std::string& token);

  ShellHost& host_;
  std::string key_;
  QPointer<QWebEnginePage> page_;
  std::map<QString, Pending> pending_;
  // The host's own folder that argument blobs are saved into.
  std::filesystem::path staging_dir_;
  struct Kept {
    std::string text;
    qint64 at;
  };
  std::mutex kept_mutex_;
  std::map<std::string, Kept> kept_;
};

}  // namespace orvelle::shell
