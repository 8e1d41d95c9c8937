// The Qt side of what command bodies need (HostApi), and the thread pools
// asynchronous bodies run on.
#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QWidget>
#include <optional>
#include <string>

#include "orvelle/command.hpp"
#include "orvelle/host_api.hpp"

namespace orvelle::shell {

class QtExecutor : public orvelle::Executor {
 public:
  QtExecutor();
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
  void wait_all();

 private:
  QThreadPool async_;
  QThreadPool blocking_;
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

  void set_main_window(QWidget* w) { main_ = w; }
  QWidget* main_window() const { return main_; }

 private:
  std::filesystem::path config_dir_;
  QPointer<QWidget> main_;
};

// Runs `fn` on the event-loop thread (at once when already there).
void run_on_gui(std::function<void()> fn);

}  // namespace orvelle::shell
