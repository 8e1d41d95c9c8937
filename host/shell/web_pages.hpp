// Live web pages from anywhere: child views over the main page (placed by
// the page over canvas nodes and panels) and the browser window. They run in
// a profile of their own, without the application's scheme, page API or web
// channel, and may only show http and https pages.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "orvelle/webviews.hpp"

class QWebEngineProfile;

namespace orvelle::shell {

class Bridge;
class ShellHost;

// A page of the guest profile: main-frame navigation to http/https only,
// every permission, full screen, file-system access and protocol handler
// refused, no new windows (the owner loads their addresses in place).
class GuestPage : public QWebEnginePage {
  Q_OBJECT
 public:
  GuestPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
};

// The window labelled "browser".
class BrowserWindow : public QWebEngineView {
  Q_OBJECT
 public:
  explicit BrowserWindow(QWebEngineProfile* profile);
  bool closing() const { return closing_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool closing_ = false;
};

class WebPages : public QObject, public orvelle::WebviewPort {
  Q_OBJECT
 public:
  explicit WebPages(ShellHost& host);
  ~WebPages() override;

  // On the event-loop thread, once the main window, its page and the bridge
  // exist: child views go into `main`, page events to `bridge`; every child
  // view is closed when the main page loads again; the browser window's idle
  // watcher starts.
  void attach(QWidget* main, QWebEnginePage* main_page, Bridge* bridge);
  // Calls from tasks stop waiting for the event loop (it is ending).
  void shutting_down() { gone_ = true; }

  // WebviewPort (any thread; the work runs on the event-loop thread).
  orvelle::EnsureOutcome ensure(const std::string& id, const std::string& label, const std::string& url,
                                orvelle::ViewRect rect, std::optional<double> zoom) override;
  bool place(const std::string& id, orvelle::ViewRect rect, std::optional<double> zoom) override;
  std::optional<std::string> view_url(const std::string& id) override;
  bool navigate(const std::string& id, const std::string& url) override;
  bool act(const std::string& id, orvelle::ViewAction action) override;
  int close_all() override;
  std::optional<orvelle::ViewMetrics> metrics() override;
  orvelle::Status open_browser(const std::string& url, const std::string& title) override;
  bool browser_act(orvelle::ViewAction action) override;
  std::optional<std::string> browser_url() override;

 private:
  template <class R, class F>
  R on_gui(F fn, R fallback);
  QWebEngineProfile* profile();
  QWebEngineView* find_view(const QString& id) const;
  QWebEngineView* make_view(const QString& id, const QString& label);
  BrowserWindow* browser() const;
  int close_views();
  void drop_pending(const std::string& id);
  void close_view(QWebEngineView* v);
  void apply_pending();
  void idle_check();
  void emit_page(const QString& id, const char* kind, const QUrl& url);

  ShellHost& host_;
  QPointer<QWidget> main_;
  QPointer<Bridge> bridge_;
  QPointer<BrowserWindow> browser_;
  QWebEngineProfile* profile_ = nullptr;
  QTimer idle_timer_;
  orvelle::BrowserIdleRule idle_rule_;
  std::atomic<bool> gone_{false};

  // The ids of the open views, kept on the event-loop thread and read by
  // tasks; the newest place per view not yet applied.
  struct PendingPlace {
    orvelle::ViewRect rect;
    std::optional<double> zoom;
  };
  std::mutex ids_mutex_;
  std::unordered_set<std::string> open_ids_;
  std::unordered_map<std::string, PendingPlace> pending_;
  bool apply_posted_ = false;
  static constexpr qint64 kApplyEveryMs = 40;
  QElapsedTimer apply_clock_;  // since the last apply (event-loop thread)
};

}  // namespace orvelle::shell
