// Fakes shared by the core tests: a host with its folders in a temporary
// tree, and executors that run tasks when the test says so.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/command.hpp"
#include "orvelle/host_api.hpp"

namespace orvelle::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvelle-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) std::abort();
    path_ = fs::canonical(made);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A host whose home, documents, configuration and application data folders
// live under one temporary root. Records what it was asked to open.
class FakeHost : public HostApi {
 public:
  explicit FakeHost(fs::path root) : root_(std::move(root)) { fs::create_directories(home()); }

  fs::path home() const { return root_ / "home"; }
  fs::path config_dir() const override { return home() / ".config" / "com.tessvika.orvelle"; }
  fs::path app_data_dir() const override { return home() / ".local" / "share" / "com.tessvika.orvelle"; }
  fs::path documents_dir() const override { return home() / "Documents"; }
  fs::path home_dir() const override { return home(); }
  fs::path default_data_dir() const { return documents_dir() / "Orvelle"; }

  std::optional<std::string> open_folder(const fs::path& folder) override {
    opened_folders.push_back(folder);
    return open_error;
  }
  std::optional<std::string> open_url(const std::string& url) override {
    opened_urls.push_back(url);
    return open_error;
  }

  std::vector<fs::path> opened_folders;
  std::vector<std::string> opened_urls;
  std::optional<std::string> open_error;

 private:
  fs::path root_;
};

// Keeps spawned tasks until run_all(); records which pool they went to.
class QueueExecutor : public Executor {
 public:
  void spawn(std::function<void()> task) override { tasks.push_back({std::move(task), false}); }
  void spawn_blocking(std::function<void()> task) override { tasks.push_back({std::move(task), true}); }
  void spawn_ordered(std::function<void()> task) override {
    ++ordered;
    tasks.push_back({std::move(task), false});
  }
  void run_all() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t.first();
    }
  }
  std::deque<std::pair<std::function<void()>, bool>> tasks;
  int ordered = 0;  // how many of them asked to keep their order
};

// Collects the answers given to one invocation.
struct Answers {
  std::vector<CommandResult> results;
  Responder responder() {
    return [this](CommandResult r) { results.push_back(std::move(r)); };
  }
};

}  // namespace orvelle::testing
