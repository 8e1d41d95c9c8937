// The main window: one web view showing the application's page.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

namespace orvelle::shell {

// Keeps the main page on the application's own origin: dropped files and
// links stay page events, pop-ups are refused.
class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
};

class MainWindow : public QWebEngineView {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);

  // Called when the window is asked to close; answers true when the close may
  // go ahead now. The shell uses it to let the page flush before the exit.
  std::function<bool()> before_close;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // The page draws its own menus: the engine's (back, reload, save, view
  // source, inspect) never shows; a text field gets cut, copy, paste and
  // select-all in Chinese.
  void contextMenuEvent(QContextMenuEvent* event) override;
};

}  // namespace orvelle::shell
