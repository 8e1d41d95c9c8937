#include "main_window.hpp"

#include <QCloseEvent>
#include <cstdio>

#include "app_config.hpp"

namespace orvelle::shell {

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (!is_main_frame) return true;  // frames are limited by the page's own policy
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost);
}

QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                       const QString& source) {
  // Page console lines go to the host's standard error only in debug builds;
  // they may carry user content and never go to a file.
#ifndef NDEBUG
  std::fprintf(stderr, "[page:%d] %s (%s:%d)\n", static_cast<int>(level), message.toUtf8().constData(),
               source.toUtf8().constData(), line);
#else
  (void)level;
  (void)message;
  (void)line;
  (void)source;
#endif
}

MainWindow::MainWindow(QWidget* parent) : QWebEngineView(parent) {}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (before_close && !before_close()) {
    event->ignore();
    return;
  }
  QWebEngineView::closeEvent(event);
}

}  // namespace orvelle::shell
