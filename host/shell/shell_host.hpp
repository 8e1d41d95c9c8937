// The Qt side of what command bodies need (HostApi), and the thread pools
// asynchronous bodies run on.
#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "orvelle/clipboard.hpp"
#include "orvelle/command.hpp"
#include "orvelle/host_api.hpp"

namespace orvelle::shell {

class QtExecutor : public orvelle::Executor {
 public:
  QtExecutor();
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
  void spawn_ordered(std::function<void()> task) override;
  void wait_all();

 private:
  QThreadPool async_;
  QThreadPool blocking_;
  QThreadPool ordered_;  // one thread: its queue runs first in, first out
};

class ShellHost : public orvelle::HostApi {
 public:
  ShellHost();
  std::filesystem::path config_dir() const override;
  std::filesystem::path app_data_dir() const override;
  std::filesystem::path documents_dir() const override;
  std::filesystem::path home_dir() const override;
  std::optional<std::string> open_folder(const std::filesystem::path& folder) override;
  std::optional<std::string> open_url(const std::string& url) override;
  std::filesystem::path downloads_dir() const;

  // The system clipboard (QClipboard) and desktop notifications (the
  // freedesktop notification service on the session bus).
  std::string clipboard_text() override;
  std::optional<std::string> set_clipboard_text(const std::string& text) override;
  std::optional<orvelle::RgbaImage> clipboard_image() override;
  std::optional<std::string> set_clipboard_image(const orvelle::RgbaImage& image) override;
  std::optional<std::string> show_notification(const std::string& title, const std::string& body) override;
  // On the global thread pool.
  void run_in_background(std::function<void()> work) override;

  void set_main_window(QWidget* w) { main_ = w; }
  QWidget* main_window() const { return main_; }

  // Events for the application's own page only (never a child web view or
  // the browser window). Thread-safe once set, which happens before the
  // event loop starts.
  using PageEventSink = std::function<void(const std::string& name, const orvelle::json& payload)>;
  void set_main_page_events(PageEventSink sink) { main_events_ = std::move(sink); }
  void emit_to_main_page(const std::string& name, const orvelle::json& payload) const {
    if (main_events_) main_events_(name, payload);
  }

 private:
  std::filesystem::path config_dir_;
  QPointer<QWidget> main_;
  PageEventSink main_events_;
  orvelle::DesktopNotifier notifier_;
};

// Runs `fn` on the event-loop thread (at once when already there).
void run_on_gui(std::function<void()> fn);

// Runs `fn` on the event-loop thread and waits until it has run. False when
// it could not run because the event loop has ended (a task still waiting at
// exit must not hang the process).
bool run_on_gui_and_wait(std::function<void()> fn);
// Called once the event loop has returned.
void mark_event_loop_ended();

}  // namespace orvelle::shell
