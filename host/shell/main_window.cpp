/*
 * Holds the main page on its own address and decides what closing and right-clicking do. AppPage
 * rules on navigation, new windows and console output, while MainWindow asks before_close ahead of
 * a close and replaces the engine's context menu with a small edit menu. Commands chosen there go
 * back to the page as web actions.
 */
#include "main_window.hpp"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPointer>
#include <QWebEngineContextMenuRequest>
#include <cstdio>

#include "app_config.hpp"
#include "shell_locale.hpp"

namespace orvelle::shell {

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (!is_main_frame) return true;  // frames are limited by the page's own policy
  // Scheme and host must both match; a refused address leaves the current page in place.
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
  // With no hook set the window simply closes. A hook that answers false keeps it open, and
  // nothing here retries, so the close has to be requested again later.
  if (before_close && !before_close()) {
    event->ignore();
    return;
  }
  QWebEngineView::closeEvent(event);
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
  // Accepted before any return, so the event does not travel on to a parent widget even when no
  // menu is shown.
  event->accept();
  const QWebEngineContextMenuRequest* req = lastContextMenuRequest();
  if (!req || !req->isContentEditable()) return;
  const auto flags = req->editFlags();
  EditState st;
  st.can_cut = flags.testFlag(QWebEngineContextMenuRequest::CanCut);
  st.can_copy = flags.testFlag(QWebEngineContextMenuRequest::CanCopy);
  st.can_paste = flags.testFlag(QWebEngineContextMenuRequest::CanPaste);
  st.can_select_all = flags.testFlag(QWebEngineContextMenuRequest::CanSelectAll);
  auto* menu = new QMenu(this);
  // popup() returns at once, so the menu must outlive this function; it deletes itself when
  // closed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The page may be gone by the time an entry is chosen; the guarded pointer then turns null and
  // the command is dropped.
  QPointer<QWebEnginePage> target(page());
  fill_edit_menu(menu, st, [target](EditCommand c) {
    if (!target) return;
    switch (c) {
      case EditCommand::Cut: target->triggerAction(QWebEnginePage::Cut); break;
      case EditCommand::Copy: target->triggerAction(QWebEnginePage::Copy); break;
      case EditCommand::Paste: target->triggerAction(QWebEnginePage::Paste); break;
      case EditCommand::SelectAll: target->triggerAction(QWebEnginePage::SelectAll); break;
    }
  });
  menu->popup(event->globalPos());
}

}  // namespace orvelle::shell
