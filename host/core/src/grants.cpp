// Folder and file grants: grant_dir, grant_paths, restore_grants and the
// notes of the host's own dialogs.
#include "orvelle/grants.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "fs_util.hpp"
#include "orvelle/command_bodies.hpp"
#include "orvelle/host_api.hpp"
#include "orvelle/page_fs.hpp"

namespace orvelle {

namespace fs = std::filesystem;

namespace {

// Serialises the read-modify-write of the list files in the configuration
// folder (grant commands run on the event loop, dialog notes may not).
std::mutex g_list_files_mutex;

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  if (p.empty() || !p.is_absolute()) return std::nullopt;
  auto c = canonical_path(p);
  if (!c) return std::nullopt;
  return c.value();
}

// A JSON array of texts; anything unreadable or malformed reads as empty.
std::vector<std::string> load_text_list(const fs::path& file) {
  std::vector<std::string> out;
  auto bytes = detail::read_file_bytes(file);
  if (!bytes) return out;
  json parsed = json::parse(bytes.value(), nullptr, false);
  if (!parsed.is_array()) return out;
  for (const json& v : parsed) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

void save_text_list(const fs::path& file, const std::vector<std::string>& list) {
  json arr = json::array();
  for (const std::string& s : list) arr.push_back(s);
  // Lossy UTF-8 on output, as the texts came from paths.
  (void)detail::replace_file(file, arr.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool exists_now(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir_now(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Places whose grant would expose the configuration folder or the whole
// home: the root, the home folder, the configuration folder, anything
// inside the configuration folder and every folder that holds one of them.
bool never_grantable(HostApi& host, const fs::path& c, bool as_folder) {
  if (c == c.root_path()) return true;
  if (auto cfg = canonical_or_none(host.config_dir())) {
    if (path_within(c, *cfg)) return true;
    if (as_folder && path_within(*cfg, c)) return true;
  }
  if (auto home = canonical_or_none(host.home_dir())) {
    if (as_folder && path_within(*home, c)) return true;
  }
  return false;
}

bool covered_by_file_grants(const fs::path& c, const std::vector<std::string>& grants) {
  for (const std::string& text : grants) {
    auto g = canonical_or_none(fs::path(text));
    if (!g) continue;
    if (c == *g) return true;
    if (is_dir_now(*g) && path_within(c, *g)) return true;
  }
  return false;
}

Status allow_existing_or_file(HostApi& host, const fs::path& c) {
  if (is_dir_now(c)) return host.fs_scope().allow_dir(c, true);
  return host.fs_scope().allow_file(c);
}

// The data directory is granted at the start of every page: staging files
// that earlier processes left there (writes cut by a kill) go, once per
// folder and process, without holding up the start.
void sweep_once(HostApi& host, const fs::path& data_dir) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(data_dir.string()).second) return;
  }
  host.run_in_background([data_dir] { (void)page_fs::sweep_dead_staging(data_dir, page_fs::process_started_ms()); });
}

// Two running programs on one data directory (each with a configuration
// folder of its own, so the single-instance guard does not meet them) would
// write their boards, data.json and the gallery index over each other's. The
// folder a program records as its data directory is held by a lock on a file
// in it for as long as the program runs (the kernel lets go of it when the
// process ends, however it ends), and another program is refused the folder
// while it is held. A folder where the lock file cannot be made (read-only,
// or a planted entry that is not a file) is not refused for that: its writes
// report their own failures.
Status hold_data_dir(const fs::path& dir) {
  static std::mutex mutex;
  static std::string held_dir;
  static int held_fd = -1;
  std::lock_guard lock(mutex);
  if (held_fd >= 0 && held_dir == dir.string()) return status_ok();
  const std::string file = (dir / kDataDirInUseFile).string();
  // Held open for reading only (a lock needs no more): a file open for
  // writing keeps its file system from being made read-only while the
  // program runs (a remount answers "busy").
  int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return status_ok();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return status_ok();
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return status_error("资料目录正被另一个运行中的星野绘台使用：" + dir.string());
    return status_ok();
  }
  if (held_fd >= 0) ::close(held_fd);
  held_fd = fd;
  held_dir = dir.string();
  return status_ok();
}

}  // namespace

std::string recorded_data_dir(HostApi& host) {
  fs::path cfg = host.config_dir();
  if (cfg.empty()) return {};
  auto bytes = detail::read_file_bytes(cfg / kDataDirFile);
  if (!bytes) return {};
  return detail::trim(bytes.value());
}

void DialogLedger::add(const fs::path& canonical) {
  std::lock_guard lock(mutex_);
  for (const fs::path& p : paths_) {
    if (p == canonical) return;
  }
  paths_.push_back(canonical);
}

bool DialogLedger::covers(const fs::path& canonical) const {
  std::lock_guard lock(mutex_);
  for (const fs::path& p : paths_) {
    if (canonical == p) return true;
    if (path_within(canonical, p) && is_dir_now(p)) return true;
  }
  return false;
}

void note_dialog_paths(HostApi& host, const std::vector<fs::path>& paths) {
  for (const fs::path& p : paths) {
    if (auto c = canonical_or_none(p)) host.dialog_ledger().add(*c);
  }
}

void note_picked_dir(HostApi& host, const fs::path& dir) {
  auto c = canonical_or_none(dir);
  if (!c) return;
  host.dialog_ledger().add(*c);
  fs::path cfg = host.config_dir();
  if (cfg.empty()) return;
  std::lock_guard lock(g_list_files_mutex);
  fs::path file = cfg / kPickedDirsFile;
  std::vector<std::string> list = load_text_list(file);
  for (const std::string& s : list) {
    if (s == c->string()) return;
  }
  list.push_back(c->string());
  save_text_list(file, list);
}

bool allow_saved_file(HostApi& host, const fs::path& file) {
  auto c = canonical_or_none(file);
  if (!c || never_grantable(host, *c, false) || is_dir_now(*c)) return false;
  if (!host.fs_scope().allow_file(*c)) return false;
  // A file the page writes in pieces (a large export) is written beside it
  // under this one name and renamed over it once whole: the file the user
  // chose, new or the one it replaces, is never seen cut.
  fs::path work = *c;
  work += kSavedWorkSuffix;
  (void)host.fs_scope().allow_file(work);
  return true;
}

std::vector<fs::path> grantable_roots(HostApi& host) {
  std::vector<fs::path> roots;
  auto push = [&](const fs::path& p) {
    auto c = canonical_or_none(p);
    if (c && !never_grantable(host, *c, true)) roots.push_back(*c);
  };
  fs::path cfg = host.config_dir();
  if (!cfg.empty()) {
    std::vector<std::string> picked;
    {
      std::lock_guard lock(g_list_files_mutex);
      picked = load_text_list(cfg / kPickedDirsFile);
    }
    for (const std::string& s : picked) push(fs::path(s));
  }
  std::string recorded = recorded_data_dir(host);
  if (!recorded.empty()) push(fs::path(recorded));
  fs::path docs = host.documents_dir();
  if (!docs.empty()) push(docs / kDefaultDataDirName);
  return roots;
}

std::string grant_dir_refusal(HostApi& host, const fs::path& c) {
  if (never_grantable(host, c, true)) {
    return "不能授权根目录、用户主目录或程序配置目录：" + c.string();
  }
  for (const fs::path& root : grantable_roots(host)) {
    if (path_within(c, root)) return {};
  }
  return "只能授权在系统对话框中选择过的文件夹或资料目录：" + c.string();
}

CommandResult grant_dir_body(HostApi& host, const GrantDirArgs& args) {
  fs::path dir(args.dir);
  if (!dir.is_absolute()) return CommandResult::failure("资料目录必须是绝对路径");
  auto c = canonical_path(dir);
  if (!c) return CommandResult::failure(c.error());
  if (std::string refusal = grant_dir_refusal(host, c.value()); !refusal.empty()) {
    return CommandResult::failure(refusal);
  }
  if (Status made = detail::make_dirs(c.value()); !made) return CommandResult::failure(made.error());
  if (args.record.value_or(true)) {
    if (Status held = hold_data_dir(c.value()); !held) return CommandResult::failure(held.error());
  }
  if (Status allowed = host.fs_scope().allow_dir(c.value(), true); !allowed) {
    return CommandResult::failure(allowed.error());
  }
  if (args.record.value_or(true)) {
    fs::path cfg = host.config_dir();
    if (!cfg.empty()) (void)detail::replace_file(cfg / kDataDirFile, args.dir);
    sweep_once(host, c.value());
  }
  return CommandResult::success(args.dir);
}

CommandResult grant_paths_body(HostApi& host, const GrantPathsArgs& args) {
  fs::path cfg = host.config_dir();
  std::lock_guard lock(g_list_files_mutex);
  std::vector<std::string> recorded;
  if (!cfg.empty()) recorded = load_text_list(cfg / kFileGrantsFile);

  json granted = json::array();
  std::vector<std::string> new_texts;
  for (const std::string& text : args.paths) {
    fs::path p(text);
    if (!p.is_absolute()) continue;
    auto c = canonical_path(p);
    if (!c) continue;
    if (never_grantable(host, c.value(), is_dir_now(c.value()))) continue;
    if (!host.dialog_ledger().covers(c.value()) && !covered_by_file_grants(c.value(), recorded)) continue;
    if (!allow_existing_or_file(host, c.value())) continue;
    granted.push_back(text);
    new_texts.push_back(text);
  }
  if (new_texts.empty() || cfg.empty()) return CommandResult::success(std::move(granted));

  bool changed = false;
  for (const std::string& text : new_texts) {
    bool known = false;
    for (const std::string& r : recorded) known = known || r == text;
    if (!known) {
      recorded.push_back(text);
      changed = true;
    }
  }
  if (changed) save_text_list(cfg / kFileGrantsFile, recorded);
  return CommandResult::success(std::move(granted));
}

void restore_grants(HostApi& host) {
  fs::path cfg = host.config_dir();
  if (cfg.empty()) return;
  std::vector<std::string> list;
  {
    std::lock_guard lock(g_list_files_mutex);
    list = load_text_list(cfg / kFileGrantsFile);
  }
  for (const std::string& text : list) {
    fs::path p(text);
    if (!p.is_absolute() || !exists_now(p)) continue;
    auto c = canonical_path(p);
    if (!c) continue;
    if (never_grantable(host, c.value(), is_dir_now(c.value()))) continue;
    (void)allow_existing_or_file(host, c.value());
  }
}

}  // namespace orvelle
