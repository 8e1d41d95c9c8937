// What command bodies need of the running application. The shell implements
// the virtual members on Qt; unit tests implement them with fakes. The base
// class owns the state that core keeps for the process: the page's
// file-system scope and the paths the host's own dialogs returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "orvelle/fs_scope.hpp"
#include "orvelle/grants.hpp"

namespace orvelle {

// An image as 8-bit RGBA pixels, rows top to bottom without padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;
};

class HostApi {
 public:
  virtual ~HostApi() = default;

  // Per-user folders. An empty path means "cannot be resolved". They need
  // not exist; core creates the configuration folder when it writes there.
  // May be called from any thread.

  // The host's configuration folder (data-dir.txt, file-grants.json,
  // picked-dirs.json, window geometry). Never part of the page's scope.
  virtual std::filesystem::path config_dir() const = 0;
  // The application data folder: what the folder-opening commands open
  // when no data directory is recorded.
  virtual std::filesystem::path app_data_dir() const = 0;
  // The user's documents folder (the default data directory is its
  // "Orvelle" sub-folder) and home folder.
  virtual std::filesystem::path documents_dir() const = 0;
  virtual std::filesystem::path home_dir() const = 0;

  // Shows a folder in the desktop's file manager, without a command
  // interpreter: the path is one argument. Called on the event-loop thread.
  // nullopt on success, else the error text.
  virtual std::optional<std::string> open_folder(const std::filesystem::path& folder) = 0;

  // Opens an http(s) link in the user's browser, without a command
  // interpreter: the URL is handed over as one argument. Called on the
  // event-loop thread with the checked URL in the form of
  // external_url_for_opener. nullopt on success, else the error text.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;

  // The system clipboard and the desktop's notifications. Called on the
  // event-loop thread; each call opens the clipboard afresh. A host without
  // them (tests, tools) keeps these defaults.

  // The clipboard's text; empty when it holds none or cannot be read.
  virtual std::string clipboard_text() { return {}; }
  // nullopt on success, else the error text.
  virtual std::optional<std::string> set_clipboard_text(const std::string& text) {
    (void)text;
    return std::string("剪贴板不可用");
  }
  // The clipboard's image as the system converts it; nullopt when there is
  // none or it cannot be read.
  virtual std::optional<RgbaImage> clipboard_image() { return std::nullopt; }
  virtual std::optional<std::string> set_clipboard_image(const RgbaImage& image) {
    (void)image;
    return std::string("剪贴板不可用");
  }
  // Shows one desktop notification; nullopt once shown, else the error text.
  virtual std::optional<std::string> show_notification(const std::string& title, const std::string& body) {
    (void)title;
    (void)body;
    return std::string("桌面通知不可用");
  }

  // Runs housekeeping that must not hold up the caller (a sweep of the data
  // directory) on some other thread. A host without threads of its own
  // (tests, tools) runs it at once.
  virtual void run_in_background(std::function<void()> work) { work(); }

  // The one scope of the page's file operations.
  FsScope& fs_scope() noexcept { return scope_; }
  const FsScope& fs_scope() const noexcept { return scope_; }

  // Paths that the host's own open dialogs returned during this run.
  DialogLedger& dialog_ledger() noexcept { return ledger_; }

 private:
  FsScope scope_;
  DialogLedger ledger_;
};

}  // namespace orvelle
