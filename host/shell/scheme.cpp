/*
 * Builds the app's own URLs and answers requests for them. A request is checked for its host
 * first, then offered to the file channel if it is for a plugin or a file, and otherwise looked up
 * among the Qt resources under :/web. Each path through the handler replies to the job, fails it
 * or hands it on.
 */
#include "scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "app_config.hpp"
#include "file_channel.hpp"

namespace orvelle::shell {

QString app_origin() { return QStringLiteral("%1://%2").arg(kScheme, kHost); }
QString app_url(const QString& path) { return app_origin() + "/" + path; }

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  // SecureScheme makes the engine treat the pages as a secure context, which some web features
  // require; CorsEnabled allows cross-origin requests to the scheme.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

// The comparison is case-sensitive: "app.js" gets text/javascript, "app.JS" the general binary
// type. Browsers refuse module scripts without a JavaScript type, so new kinds of page files need
// an entry here.
static QByteArray mime_for(const QString& path) {
  static const struct { const char* ext; const char* type; } kTypes[] = {
      {".html", "text/html"},          {".js", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"},   {".png", "image/png"},         {".svg", "image/svg+xml"},
      {".txt", "text/plain"},          {".webp", "image/webp"},       {".ico", "image/x-icon"},
  };
  for (const auto& t : kTypes) {
    if (path.endsWith(QLatin1String(t.ext))) return t.type;
  }
  return "application/octet-stream";
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(kHost)) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  // Both channel branches come before the GET check, so the file channel receives requests of
  // every method.
  if (FileChannel::is_plugin_request(url)) {
    if (files_) files_->serve_plugin(job);
    else job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (FileChannel::is_file_request(url)) {
    if (files_) files_->serve(job);
    else job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString path = url.path();  // the "?v=" query only defeats caches
  if (path.isEmpty() || path == "/") path = "/index.html";
  // Matches two dots anywhere, so a file named "a..b.js" could not be served either.
  if (path.contains("..")) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  QFile file(":/web" + path);
  if (!file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The reply is read after this function returns, so the buffer lives on the heap, owned by the
  // job and deleted with it.
  auto* buffer = new QBuffer(job);
  buffer->setData(file.readAll());
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime_for(path), buffer);
}

}  // namespace orvelle::shell
