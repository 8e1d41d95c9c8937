#include "bridge.hpp"

#include <QByteArray>
#include <QDir>
#include <QFileDialog>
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
#include "fs_bridge.hpp"

namespace orvelle::shell {

using orvelle::CommandResult;
using orvelle::json;

Bridge::Bridge(ShellHost& host, orvelle::Dispatcher& dispatcher, QWebEnginePage* page, QObject* parent)
    : QObject(parent), host_(host), dispatcher_(dispatcher), page_(page) {}

bool Bridge::from_own_page() const {
  if (!page_) return false;
  const QUrl url = page_->url();
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost);
}

void Bridge::answer(int id, const CommandResult& r) {
  const QString text = r.ok ? QString::fromStdString(r.value.dump(-1, ' ', false, json::error_handler_t::replace))
                            : QString::fromStdString(json(r.error).dump(-1, ' ', false, json::error_handler_t::replace));
  QPointer<Bridge> self(this);
  run_on_gui([self, id, ok = r.ok, text] {
    if (self) emit self->reply(id, ok, text);
  });
}

void Bridge::send_event(const QString& name, const json& payload) {
  const QString text = QString::fromStdString(payload.dump(-1, ' ', false, json::error_handler_t::replace));
  QPointer<Bridge> self(this);
  run_on_gui([self, name, text] {
    if (self) emit self->hostEvent(name, text);
  });
}

void Bridge::on_page_event(const QString& name, PageEventHandler handler) {
  page_events_[name].push_back(std::move(handler));
}

void Bridge::call(int id, const QString& op, const QString& args_text) {
  if (!from_own_page()) {
    // Nothing outside the application's own origin reaches the host.
    answer(id, CommandResult::failure("origin not allowed"));
    return;
  }
  json args = json::parse(args_text.toStdString(), nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    answer(id, CommandResult::failure("arguments must be a JSON object"));
    return;
  }
  handle(id, op, args);
}

static std::string str_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void Bridge::handle(int id, const QString& op, const json& args) {
  if (op == "core.invoke") {
    const std::string command = str_arg(args, "command");
    static const json kEmpty = json::object();
    auto it = args.find("args");
    const json& cmd_args = (it != args.end() && it->is_object()) ? *it : kEmpty;
    QPointer<Bridge> self(this);
    dispatcher_.handle(command, cmd_args, [self, id](CommandResult r) {
      if (self) self->answer(id, r);
    });
    return;
  }
  if (op == "event.emit") {
    const QString name = QString::fromStdString(str_arg(args, "name"));
    auto it = page_events_.find(name);
    if (it != page_events_.end()) {
      const json payload = args.value("payload", json());
      for (auto& h : it->second) h(payload);
    }
    answer(id, CommandResult::success());
    return;
  }
  if (op.startsWith("fs.")) {
    answer(id, handle_fs(host_, op.mid(3).toStdString(), args));
    return;
  }
  if (op == "path.dir") {
    const std::string which = str_arg(args, "which");
    std::filesystem::path p;
    if (which == "config") p = host_.config_dir();
    else if (which == "data") p = host_.app_data_dir();
    else if (which == "documents") p = host_.documents_dir();
    else if (which == "home") p = host_.home_dir();
    else if (which == "downloads") p = host_.downloads_dir();
    else {
      answer(id, CommandResult::failure("unknown folder: " + which));
      return;
    }
    answer(id, CommandResult::success(p.string()));
    return;
  }
  if (op == "path.resolve") {
    std::filesystem::path p = std::filesystem::current_path();
    if (auto it = args.find("parts"); it != args.end() && it->is_array()) {
      for (const auto& part : *it) {
        if (part.is_string()) p /= part.get<std::string>();
      }
    }
    answer(id, CommandResult::success(p.lexically_normal().string()));
    return;
  }
  if (op == "window.current") {
    QWidget* w = host_.main_window();
    if (!w) {
      answer(id, CommandResult::failure("window not found"));
      return;
    }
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
    return;
  }
  if (op == "dialog.open" || op == "dialog.save") {
    dialog_open(id, args, op == "dialog.save");
    return;
  }
  if (op == "dialog.message") {
    dialog_message(id, args);
    return;
  }
  if (op == "http.fetch") {
    http_fetch(id, args);
    return;
  }
  if (op == "app.info") {
    answer(id, CommandResult::success(json{{"name", kProductName}, {"version", kVersion}}));
    return;
  }
  answer(id, CommandResult::failure("unknown operation: " + op.toStdString()));
}

static QString filters_text(const json& args) {
  QStringList parts;
  if (auto it = args.find("filters"); it != args.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      QStringList globs;
      if (auto e = f.find("extensions"); e != f.end() && e->is_array()) {
        for (const auto& x : *e) {
          if (x.is_string()) globs << "*." + QString::fromStdString(x.get<std::string>());
        }
      }
      const QString name = QString::fromStdString(f.value("name", std::string()));
      if (!globs.isEmpty()) parts << QStringLiteral("%1 (%2)").arg(name, globs.join(' '));
    }
  }
  return parts.join(";;");
}

void Bridge::dialog_open(int id, const json& args, bool save) {
  // Non-blocking: the event loop keeps running while the dialog is open.
  auto* dlg = new QFileDialog(host_.main_window());
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setOption(QFileDialog::DontUseNativeDialog, false);
  const bool directory = args.value("directory", false);
  const bool multiple = args.value("multiple", false);
  dlg->setWindowTitle(QString::fromStdString(args.value("title", std::string())));
  const QString filters = filters_text(args);
  if (!filters.isEmpty()) dlg->setNameFilter(filters);
  const std::string def = args.value("defaultPath", std::string());
  if (!def.empty()) {
    const QString d = QString::fromStdString(def);
    if (QDir::isAbsolutePath(d)) dlg->setDirectory(QFileInfo(d).absolutePath());
    if (save) dlg->selectFile(QFileInfo(d).fileName());
  }
  if (save) {
    dlg->setAcceptMode(QFileDialog::AcceptSave);
    dlg->setFileMode(QFileDialog::AnyFile);
  } else if (directory) {
    dlg->setFileMode(QFileDialog::Directory);
    dlg->setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dlg->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  QPointer<Bridge> self(this);
  auto done = std::make_shared<bool>(false);
  connect(dlg, &QFileDialog::filesSelected, this, [self, id, done, save, directory, multiple](const QStringList& files) {
    if (!self || *done) return;
    *done = true;
    std::vector<std::string> paths;
    for (const QString& f : files) paths.push_back(QDir::cleanPath(QFileInfo(f).absoluteFilePath()).toStdString());
    note_dialog_result(self->host_, paths, directory && !save, save);
    if (paths.empty()) {
      self->answer(id, CommandResult::success());
    } else if (multiple && !save) {
      self->answer(id, CommandResult::success(paths));
    } else {
      self->answer(id, CommandResult::success(paths.front()));
    }
  });
  connect(dlg, &QFileDialog::rejected, this, [self, id, done] {
    if (!self || *done) return;
    *done = true;
    self->answer(id, CommandResult::success());
  });
  dlg->open();
}

void Bridge::dialog_message(int id, const json& args) {
  auto* box = new QMessageBox(host_.main_window());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QString::fromStdString(args.value("title", std::string())));
  box->setText(QString::fromStdString(args.value("text", std::string())));
  const std::string kind = args.value("kind", std::string("info"));
  box->setIcon(kind == "error" ? QMessageBox::Critical : kind == "warning" ? QMessageBox::Warning : QMessageBox::Information);
  QPointer<Bridge> self(this);
  connect(box, &QMessageBox::finished, this, [self, id](int) {
    if (self) self->answer(id, CommandResult::success(true));
  });
  box->open();
}

void Bridge::http_fetch(int id, const json& args) {
  const std::string url_text = str_arg(args, "url");
  std::string refusal;
  if (!http_url_allowed(url_text, &refusal)) {
    answer(id, CommandResult::failure(refusal));
    return;
  }
  if (!net_) {
    net_ = new QNetworkAccessManager(this);
    // Every redirect goes through the same allow-list.
    net_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
  }
  QNetworkRequest req(QUrl(QString::fromStdString(url_text)));
  if (auto it = args.find("headers"); it != args.end() && it->is_object()) {
    for (auto h = it->begin(); h != it->end(); ++h) {
      if (h.value().is_string()) req.setRawHeader(QByteArray::fromStdString(h.key()), QByteArray::fromStdString(h.value().get<std::string>()));
    }
  }
  QByteArray body;
  if (auto t = args.find("text"); t != args.end() && t->is_string()) body = QByteArray::fromStdString(t->get<std::string>());
  if (auto b = args.find("base64"); b != args.end() && b->is_string()) body = QByteArray::fromBase64(QByteArray::fromStdString(b->get<std::string>()));
  const QByteArray method = QByteArray::fromStdString(args.value("method", std::string("GET"))).toUpper();
  QNetworkReply* reply = net_->sendCustomRequest(req, method, body);
  connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& to) {
    if (http_url_allowed(to.toString().toStdString(), nullptr)) emit reply->redirectAllowed();
    else reply->abort();
  });
  QPointer<Bridge> self(this);
  connect(reply, &QNetworkReply::finished, this, [self, id, reply] {
    reply->deleteLater();
    if (!self) return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
      self->answer(id, CommandResult::failure(reply->errorString().toStdString()));
      return;
    }
    json headers = json::object();
    for (const auto& pair : reply->rawHeaderPairs()) headers[pair.first.toLower().toStdString()] = pair.second.toStdString();
    json r = {{"status", status.toInt()},
              {"url", reply->url().toString().toStdString()},
              {"headers", headers},
              {"base64", reply->readAll().toBase64().toStdString()}};
    self->answer(id, CommandResult::success(r));
  });
}

}  // namespace orvelle::shell
