/*
 * Turns each page call into a typed request, runs the handler for that type and answers under the
 * page's id. Both entry points end in call_text, which checks the origin, decodes the text and
 * picks a handle overload; the overload answers at once or from a later callback. Replies and
 * events are emitted through run_on_gui, so work done on a pool thread can end here too. Later
 * callbacks hold a QPointer to the bridge and drop their result once it is gone. Without a file
 * channel, blob calls fail and large answers travel as plain text.
 */
#include "bridge.hpp"

#include "endpoints.hpp"

#include <memory>

#include <QByteArray>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QThreadPool>
#include <QGuiApplication>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScreen>
#include <QWebEnginePage>
#include <QWidget>
#include <QWindow>

#include "app_config.hpp"
#include "orvelle/http_allow.hpp"
#include "file_channel.hpp"
#include "fs_bridge.hpp"
#include "shell_locale.hpp"

namespace orvelle::shell {

using orvelle::CommandResult;
using orvelle::Expected;
using orvelle::json;

// The host and the dispatcher are held by reference and must outlive the bridge. The page is not
// owned: its QPointer turns null when the page is deleted.
Bridge::Bridge(ShellHost& host, orvelle::Dispatcher& dispatcher, QWebEnginePage* page, QObject* parent)
    : QObject(parent), host_(host), dispatcher_(dispatcher), page_(page) {}

bool Bridge::from_own_page() const {
  if (!page_) return false;
  const QUrl url = page_->url();
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost);
}

void Bridge::answer(int id, const CommandResult& r) {
  // A failure is dumped as a JSON string, so the page parses the text the same way in both cases.
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw.
  std::string dumped = r.ok ? r.value.dump(-1, ' ', false, json::error_handler_t::replace)
                            : json(r.error).dump(-1, ' ', false, json::error_handler_t::replace);
  QPointer<Bridge> self(this);
  // Only successes are kept. With a file channel, 262144 bytes of JSON go by token and 262143
  // still go as text.
  if (r.ok && files_ && dumped.size() >= kKeptAnswerMin) {
    // The text is moved out here, so this branch must return before the plain reply below would
    // read it.
    const QString token = QString::fromStdString(files_->keep_answer(std::move(dumped)));
    run_on_gui([self, id, token] {
      if (self) emit self->replyKept(id, token);
    });
    return;
  }
  const QString text = QString::fromStdString(dumped);
  run_on_gui([self, id, ok = r.ok, text] {
    if (self) emit self->reply(id, ok, text);
  });
}

void Bridge::send_event(const QString& name, const json& payload) {
  // Dumped before the hop to the GUI thread, so the caller's payload need not outlive this call.
  const QString text = QString::fromStdString(payload.dump(-1, ' ', false, json::error_handler_t::replace));
  QPointer<Bridge> self(this);
  run_on_gui([self, name, text] {
    if (self) emit self->hostEvent(name, text);
  });
}

void Bridge::on_page_event(const QString& name, PageEventHandler handler) {
  page_events_[name].push_back(std::move(handler));
}

// The one entry of every page call. Options are decoded and type-checked
// before anything happens, and no exception leaves here: a plugin's bad
// call must never end the process.
void Bridge::call(int id, const QString& op, const QString& args_text) {
  call_text(id, op.toStdString(), args_text.toStdString());
}

// Fetches the argument text from the page's blob, then goes on as an ordinary call. The origin is
// checked before the read and again in call_text, since the page may have navigated in between.
void Bridge::callBlob(int id, const QString& op, const QString& url) {
  run_guarded(
      [&] {
        if (!from_own_page()) {
          answer(id, CommandResult::failure("origin not allowed"));
          return;
        }
        if (!files_) {
          answer(id, CommandResult::failure("invalid call: no byte path"));
          return;
        }
        QPointer<Bridge> self(this);
        // The operation name is copied because the reference is gone when the read ends. That
        // moment is also outside the guard around this block, so call_text brings its own.
        files_->read_blob(url.toStdString(), [self, id, op = op.toStdString()](orvelle::Expected<std::string> text) {
          if (!self) return;
          if (!text) self->answer(id, CommandResult::failure(text.error()));
          else self->call_text(id, op, text.value());
        });
      },
      [&](std::string text) { answer(id, CommandResult::failure(std::move(text))); });
}

void Bridge::call_text(int id, const std::string& op, const std::string& args_text) {
  run_guarded(
      [&] {
        if (!from_own_page()) {
          // Nothing outside the application's own origin reaches the host.
          answer(id, CommandResult::failure("origin not allowed"));
          return;
        }
        Expected<BridgeCall> decoded = decode_bridge_call_text(op, args_text);
        if (!decoded) {
          answer(id, CommandResult::failure(decoded.error()));
          return;
        }
        // The overload is chosen by the decoded type at compile time: a new kind of call needs its
        // own handle overload. Asynchronous overloads must copy what they need, as the decoded
        // value dies when this returns.
        std::visit([&](const auto& c) { handle(id, c); }, decoded.value());
      },
      [&](std::string text) { answer(id, CommandResult::failure(std::move(text))); });
}

void Bridge::handle(int id, const CoreInvoke& c) {
  QPointer<Bridge> self(this);
  dispatcher_.handle(c.command, c.args, [self, id](CommandResult r) {
    if (self) self->answer(id, r);
  });
}

// Runs the handlers in the order they were added, before answering. An event nobody listens to
// still succeeds. If a handler throws, the later ones are skipped and the guard in call_text
// answers with the failure.
void Bridge::handle(int id, const EventEmit& e) {
  auto it = page_events_.find(QString::fromStdString(e.name));
  if (it != page_events_.end()) {
    // A handler must not add another one for the same name from here: growing the vector would
    // invalidate this loop.
    for (auto& h : it->second) h(e.payload);
  }
  answer(id, CommandResult::success());
}

// Takes one of three routes: blob writes go to the file channel, the heavy operations to the
// thread pool, and the rest run on the spot under the guard of call_text.
void Bridge::handle(int id, const FsCall& f) {
  if (f.op == FsCall::WriteBlob) {
    if (!files_) {
      answer(id, CommandResult::failure("unknown file operation: writeBlob"));
      return;
    }
    QPointer<Bridge> self(this);
    files_->write_blob(f.path, f.url, f.flag, f.sync, [self, id](CommandResult r) {
      if (self) self->answer(id, r);
    });
    return;
  }
  if (f.op == FsCall::Crc32 || f.op == FsCall::AppendParts || f.op == FsCall::SyncFs) {
    // Reads and writes of many megabytes: off the event loop.
    QPointer<Bridge> self(this);
    // The worker gets the host as a plain pointer because the bridge may be deleted while it runs.
    // The QPointer covers only the bridge, so the host must outlive the pool's tasks.
    ShellHost* host = &host_;
    QThreadPool::globalInstance()->start([self, host, f, id] {
      CommandResult r = handle_fs(*host, f);
      // The bridge is tested back on the GUI thread, where it can't be deleted between the test
      // and the answer.
      run_on_gui([self, id, r] {
        if (self) self->answer(id, r);
      });
    });
    return;
  }
  answer(id, handle_fs(host_, f));
}

void Bridge::handle(int id, const PathDir& d) {
  std::filesystem::path p;
  switch (d.which) {
    case PathDir::Config: p = host_.config_dir(); break;
    case PathDir::Data: p = host_.app_data_dir(); break;
    case PathDir::Documents: p = host_.documents_dir(); break;
    case PathDir::Home: p = host_.home_dir(); break;
    case PathDir::Downloads: p = host_.downloads_dir(); break;
  }
  answer(id, CommandResult::success(p.string()));
}

void Bridge::handle(int id, const PathResolve& r) {
  // Joined from left to right onto the working folder, where an absolute part replaces everything
  // before it. From "/a", the parts "b" and "../c" give "/a/c", while "b" and "/x" give "/x". No
  // parts give the working folder itself. The disk is not consulted, so links are not resolved.
  std::filesystem::path p = std::filesystem::current_path();
  for (const std::string& part : r.parts) p /= part;
  answer(id, CommandResult::success(p.lexically_normal().string()));
}

void Bridge::handle(int id, const WindowCurrent&) {
  QWidget* w = host_.main_window();
  if (!w) {
    answer(id, CommandResult::failure("window not found"));
    return;
  }
  // Position and size leave out the window frame and are in device-independent pixels; at a
  // scaleFactor of 2, a width of 1440 covers 2880 device pixels.
  const QRect g = w->geometry();
  json r = {{"label", kMainLabel},
            {"title", w->windowTitle().toStdString()},
            {"x", g.x()},
            {"y", g.y()},
            {"width", g.width()},
            {"height", g.height()},
            {"scaleFactor", w->devicePixelRatioF()},
            {"isMaximized", w->isMaximized()},
            {"isMinimized", w->isMinimized()},
            {"isFullscreen", w->isFullScreen()},
            {"isVisible", w->isVisible()},
            {"isFocused", w->isActiveWindow()}};
  answer(id, CommandResult::success(r));
}

void Bridge::handle(int id, const AppInfo&) {
  answer(id, CommandResult::success(json{{"name", kProductName},
                                         {"version", kVersion},
                                         {"marketIndex", std::string(endpoints().market_index)}}));
}

// Builds Qt's filter syntax: a filter "Images" with png and jpg becomes "Images (*.png *.jpg)",
// and several are joined with ";;". A filter without extensions is dropped, so the result can be
// empty.
static QString filters_text(const std::vector<DialogFilter>& filters) {
  QStringList parts;
  for (const DialogFilter& f : filters) {
    QStringList globs;
    for (const std::string& x : f.extensions) globs << "*." + QString::fromStdString(x);
    // Both values go into one arg call, so a "%2" inside the filter's name stays as it is.
    if (!globs.isEmpty()) parts << QStringLiteral("%1 (%2)").arg(QString::fromStdString(f.name), globs.join(' '));
  }
  return parts.join(";;");
}

void Bridge::handle(int id, const DialogOpen& d) {
  // Non-blocking: the event loop keeps running while the dialog is open.
  auto* dlg = new QFileDialog(host_.main_window());
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setOption(QFileDialog::DontUseNativeDialog, false);
  dlg->setWindowTitle(QString::fromStdString(d.title));
  const QString filters = filters_text(d.filters);
  if (!filters.isEmpty()) dlg->setNameFilter(filters);
  // Never the process's working folder: the default path's folder, else the
  // folder last used, else the user's documents.
  const QString def = QString::fromStdString(d.defaultPath);
  dlg->setDirectory(dialog_start_dir(def, last_dialog_dir_,
                                     QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), QDir::homePath()));
  // Only the file name is proposed here; its folder was already settled by setDirectory.
  if (d.save && !def.isEmpty()) dlg->selectFile(QFileInfo(def).fileName());
  // Saving wins over the directory flag, and both win over multiple. The result handler below
  // repeats this order with its "!save" tests, so the two must change together.
  if (d.save) {
    dlg->setAcceptMode(QFileDialog::AcceptSave);
    dlg->setFileMode(QFileDialog::AnyFile);
  } else if (d.directory) {
    dlg->setFileMode(QFileDialog::Directory);
    dlg->setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dlg->setFileMode(d.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  QPointer<Bridge> self(this);
  // Shared by the two slots below, so that a dialog answers its id once whichever signals arrive.
  auto done = std::make_shared<bool>(false);
  const bool save = d.save, directory = d.directory, multiple = d.multiple;
  connect(dlg, &QFileDialog::filesSelected, this, [self, id, done, save, directory, multiple](const QStringList& files) {
    if (!self || *done) return;
    *done = true;
    // This slot runs from the event loop, long after the guard in call_text has ended, so it needs
    // its own.
    run_guarded(
        [&] {
          std::vector<std::string> paths;
          for (const QString& f : files) paths.push_back(QDir::cleanPath(QFileInfo(f).absoluteFilePath()).toStdString());
          if (!files.isEmpty()) {
            const QFileInfo first(files.front());
            // A picked folder is remembered itself, a file by its parent: "/a/b/c.png" leaves
            // "/a/b".
            self->last_dialog_dir_ = directory && !save ? first.absoluteFilePath() : first.absolutePath();
          }
          // Done before the answer, so the host has noted the paths by the time the page can use
          // them.
          note_dialog_result(self->host_, paths, directory && !save, save);
          if (paths.empty()) {
            self->answer(id, CommandResult::success());
          } else if (multiple && !save) {
            // With multiple set the page gets an array even for one pick; otherwise it gets a
            // single string.
            self->answer(id, CommandResult::success(paths));
          } else {
            self->answer(id, CommandResult::success(paths.front()));
          }
        },
        [&](std::string text) { self->answer(id, CommandResult::failure(std::move(text))); });
  });
  connect(dlg, &QFileDialog::rejected, this, [self, id, done] {
    if (!self || *done) return;
    *done = true;
    // Cancelling is a success without a value, not a failure.
    self->answer(id, CommandResult::success());
  });
  dlg->open();
}

void Bridge::handle(int id, const DialogMessage& m) {
  auto* box = new QMessageBox(host_.main_window());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QString::fromStdString(m.title));
  box->setText(QString::fromStdString(m.text));
  box->setIcon(m.kind == DialogMessage::Error     ? QMessageBox::Critical
               : m.kind == DialogMessage::Warning ? QMessageBox::Warning
                                                  : QMessageBox::Information);
  QPointer<Bridge> self(this);
  // Fires however the box is closed, so the page gets true in every case and learns only that the
  // message is over.
  connect(box, &QMessageBox::finished, this, [self, id](int) {
    if (self) self->answer(id, CommandResult::success(true));
  });
  box->open();
}

void Bridge::handle(int id, const HttpFetch& h) {
  std::string refusal;
  if (!http_url_allowed(h.url, &refusal)) {
    answer(id, CommandResult::failure(refusal));
    return;
  }
  // The address Qt will request is checked too, not only the page's text.
  const QUrl url(QString::fromStdString(h.url), QUrl::TolerantMode);
  if (!url.isValid() || !http_url_allowed(url.toString(QUrl::FullyEncoded).toStdString(), &refusal)) {
    // For an invalid address the second check never ran and left no reason, hence the fixed text.
    answer(id, CommandResult::failure(url.isValid() ? refusal : std::string("url not allowed: not a valid address")));
    return;
  }
  // Created at the first fetch and then reused; as a child of the bridge it is deleted with it.
  if (!net_) {
    net_ = new QNetworkAccessManager(this);
    // Every redirect goes through the same allow-list.
    net_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
  }
  QNetworkRequest req(url);
  for (const auto& [name, value] : h.headers) {
    req.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  // A stalling host is given up: the whole transfer must end within the limit.
  req.setTransferTimeout(kHttpTransferTimeoutMs);
  const QByteArray body = h.body ? QByteArray::fromStdString(*h.body) : QByteArray();
  QNetworkReply* reply = net_->sendCustomRequest(req, QByteArray::fromStdString(h.method), body);
  // Every redirect goes through the same allow-list; a refused one is
  // answered with its reason instead of Qt's generic "canceled".
  auto redirect_refusal = std::make_shared<std::string>();
  // Under the user-verified policy the reply waits for redirectAllowed before it follows. The
  // reason is stored before the abort, because aborting emits finished and that handler reads it.
  connect(reply, &QNetworkReply::redirected, reply, [reply, redirect_refusal](const QUrl& to) {
    std::string why;
    if (http_url_allowed(to.toString(QUrl::FullyEncoded).toStdString(), &why)) {
      emit reply->redirectAllowed();
    } else {
      *redirect_refusal = why;
      reply->abort();
    }
  });
  QPointer<Bridge> self(this);
  // The body is taken as it arrives so that a byte limit stops the download
  // at the limit instead of after the whole answer sits in memory.
  struct Body {
    QByteArray bytes;
    BodyLimit limit;
    bool refused = false;
  };
  // Every answer is bounded, whatever the page asked for: a page-given limit
  // only lowers the host's own.
  const std::uint64_t max_bytes = fetch_body_limit(h.max_bytes, static_cast<std::uint64_t>(kHttpMaxBodyBytes));
  auto body_state = std::make_shared<Body>(Body{QByteArray(), BodyLimit(max_bytes)});
  // Answers, then stops the transfer. The flag is set first: abort emits finished, and that
  // handler must see it and return, or the id would be answered twice.
  auto refuse = [self, id, reply, body_state] {
    if (body_state->refused) return;
    body_state->refused = true;
    body_state->bytes.clear();
    body_state->bytes.squeeze();
    if (self) self->answer(id, CommandResult::failure(kBodyTooLarge));
    reply->abort();
  };
  // Refuses on the declared length before the body is taken. A missing or understated length is
  // caught by the count of received bytes below.
  connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, body_state, refuse] {
    if (body_state->refused) return;
    const QByteArray declared = reply->rawHeader("Content-Length");
    if (!declared.isEmpty() && !body_state->limit.declared(declared.toStdString())) refuse();
  });
  connect(reply, &QNetworkReply::readyRead, reply, [reply, body_state, refuse] {
    if (body_state->refused) return;
    const QByteArray chunk = reply->readAll();
    // Counted before it is appended, so the chunk that breaks the limit never joins the stored
    // body.
    if (!body_state->limit.received(static_cast<std::uint64_t>(chunk.size()))) {
      refuse();
      return;
    }
    body_state->bytes.append(chunk);
  });
  connect(reply, &QNetworkReply::finished, this, [self, id, reply, body_state, refuse, redirect_refusal] {
    // Scheduled first so that every return below frees the reply; it stays usable until control is
    // back in the event loop.
    reply->deleteLater();
    if (!self || body_state->refused) return;
    run_guarded(
        [&] {
          // Must come before the error test: the abort shows up as OperationCanceledError, which
          // would be reported as a timeout.
          if (!redirect_refusal->empty()) {
            self->answer(id, CommandResult::failure(*redirect_refusal));
            return;
          }
          const auto err = reply->error();
          // Network-level failures (codes below 100: refused, reset, timed
          // out, cancelled) leave at most part of the body: never an answer,
          // even when the status line had come.
          if (err != QNetworkReply::NoError && static_cast<int>(err) < 100) {
            const bool timeout = err == QNetworkReply::OperationCanceledError || err == QNetworkReply::TimeoutError;
            self->answer(id, CommandResult::failure(timeout ? http_timeout_text() : reply->errorString().toStdString()));
            return;
          }
          const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
          if (!status.isValid()) {
            self->answer(id, CommandResult::failure(reply->errorString().toStdString()));
            return;
          }
          // Bytes may still be buffered when finished arrives; they count towards the limit like
          // the others.
          const QByteArray rest = reply->readAll();
          if (!body_state->limit.received(static_cast<std::uint64_t>(rest.size()))) {
            refuse();
            return;
          }
          body_state->bytes.append(rest);
          json headers = json::object();
          for (const auto& pair : reply->rawHeaderPairs()) {
            // Names are lower-cased so the page can look them up in one spelling.
            headers[pair.first.toLower().toStdString()] = pair.second.toStdString();
          }
          // The url is the one reached after redirects. The body is base64 because JSON strings
          // can't carry arbitrary bytes; 3 bytes become 4 characters, so a body of 196608 bytes
          // already fills the 262144 at which answers are kept.
          json r = {{"status", status.toInt()},
                    {"url", reply->url().toString().toStdString()},
                    {"headers", headers},
                    {"base64", body_state->bytes.toBase64().toStdString()}};
          // Releases the raw bytes before answer makes yet another copy of the body as JSON text.
          body_state->bytes.clear();
          self->answer(id, CommandResult::success(r));
        },
        [&](std::string text) { self->answer(id, CommandResult::failure(std::move(text))); });
  });
}

}  // namespace orvelle::shell
