// The one object the page's API global talks to over the web channel. It
// answers only the application's own page.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>

#include "bridge_input.hpp"
#include "orvelle/dispatcher.hpp"
#include "shell_host.hpp"

class QWebEnginePage;
class QNetworkAccessManager;

namespace orvelle::shell {

class FileChannel;

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(ShellHost& host, orvelle::Dispatcher& dispatcher, QWebEnginePage* page, QObject* parent = nullptr);

  // Page → host. `op` names the facility ("core.invoke", "fs.readFile", …);
  // `args` is a JSON object text. Exactly one `reply` or `replyKept`
  // follows.
  Q_INVOKABLE void call(int id, const QString& op, const QString& args);
  // The same with the argument text too large for the channel: `url` is a
  // blob address of the page holding it (see FileChannel).
  Q_INVOKABLE void callBlob(int id, const QString& op, const QString& url);

  // Answers from this many bytes of JSON on are kept for the page to read
  // from its own scheme instead of crossing the channel.
  static constexpr size_t kKeptAnswerMin = 256 * 1024;

  // Host → page event (thread-safe).
  void send_event(const QString& name, const orvelle::json& payload);

  // Where fs.writeBlob goes (set once, before the page loads).
  void set_file_channel(FileChannel* files) { files_ = files; }

  // Events the page emits towards the host.
  using PageEventHandler = std::function<void(const orvelle::json& payload)>;
  void on_page_event(const QString& name, PageEventHandler handler);

 signals:
  void reply(int id, bool ok, const QString& text);
  // A successful answer kept under `token` (FileChannel::keep_answer).
  void replyKept(int id, const QString& token);
  void hostEvent(const QString& name, const QString& text);

 private:
  bool from_own_page() const;
  void call_text(int id, const std::string& op, const std::string& args_text);
  void answer(int id, const orvelle::CommandResult& r);
  void handle(int id, const CoreInvoke& c);
  void handle(int id, const EventEmit& e);
  void handle(int id, const PathDir& p);
  void handle(int id, const PathResolve& p);
  void handle(int id, const WindowCurrent&);
  void handle(int id, const AppInfo&);
  void handle(int id, const DialogOpen& d);
  void handle(int id, const DialogMessage& m);
  void handle(int id, const HttpFetch& h);
  void handle(int id, const FsCall& f);

  ShellHost& host_;
  orvelle::Dispatcher& dispatcher_;
  QPointer<QWebEnginePage> page_;
  QNetworkAccessManager* net_ = nullptr;
  FileChannel* files_ = nullptr;
  std::map<QString, std::vector<PageEventHandler>> page_events_;
  // The folder of the last file or folder a dialog answered (this run).
  QString last_dialog_dir_;
};

}  // namespace orvelle::shell
