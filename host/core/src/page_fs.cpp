#include "orvelle/page_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "fs_util.hpp"
#include "orvelle/utf8.hpp"

namespace orvelle::page_fs {

namespace {

using detail::errno_text;
using detail::Fd;

template <class T>
Expected<T> fail(const std::string& what, const fs::path& p, const std::string& why) {
  return Expected<T>::failure(what + "：" + p.string() + "（" + why + "）");
}

Status fail_status(const std::string& what, const fs::path& p, const std::string& why) {
  return status_error(what + "：" + p.string() + "（" + why + "）");
}

}  // namespace

Expected<bool> exists(const FsScope& scope, const std::string& path) {
  auto c = scope.check(path);
  if (!c) return Expected<bool>::failure(c.error());
  std::error_code ec;
  auto st = fs::status(c.value(), ec);
  if (ec && st.type() != fs::file_type::not_found) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return Expected<bool>::success(false);
    }
    return fail<bool>("无法检查路径", c.value(), ec.message());
  }
  return Expected<bool>::success(fs::exists(st));
}

Status mkdir(const FsScope& scope, const std::string& path, bool recursive) {
  auto c = scope.check(path);
  if (!c) return status_error(c.error());
  if (recursive) return detail::make_dirs(c.value());
  if (::mkdir(c.value().c_str(), 0700) != 0) return fail_status("无法创建文件夹", c.value(), errno_text(errno));
  return status_ok();
}

Expected<std::vector<DirEntry>> read_dir(const FsScope& scope, const std::string& path) {
  using R = Expected<std::vector<DirEntry>>;
  auto c = scope.check(path);
  if (!c) return R::failure(c.error());
  std::error_code ec;
  fs::directory_iterator it(c.value(), ec);
  if (ec) return fail<std::vector<DirEntry>>("无法列出文件夹", c.value(), ec.message());
  std::vector<DirEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    DirEntry e;
    e.name = lossy_utf8(it->path().filename().string());
    std::error_code sec;
    fs::file_status st = it->symlink_status(sec);
    e.isSymlink = fs::is_symlink(st);
    e.isDirectory = fs::is_directory(st);
    e.isFile = fs::is_regular_file(st);
    if (e.isFile) {
      struct ::stat fst {};
      if (::lstat(it->path().c_str(), &fst) == 0) {
        e.size = static_cast<std::uint64_t>(fst.st_size);
        e.mtime = static_cast<std::int64_t>(fst.st_mtim.tv_sec) * 1000 + fst.st_mtim.tv_nsec / 1000000;
      }
    }
    out.push_back(std::move(e));
  }
  if (ec) return fail<std::vector<DirEntry>>("无法列出文件夹", c.value(), ec.message());
  return R::success(std::move(out));
}

Expected<std::string> read_text_file(const FsScope& scope, const std::string& path) {
  auto c = scope.check(path);
  if (!c) return Expected<std::string>::failure(c.error());
  return detail::read_file_bytes(c.value());
}

Expected<Bytes> read_file(const FsScope& scope, const std::string& path) {
  auto text = read_text_file(scope, path);
  if (!text) return Expected<Bytes>::failure(text.error());
  const std::string& s = text.value();
  return Expected<Bytes>::success(Bytes(s.begin(), s.end()));
}

Status remove(const FsScope& scope, const std::string& path, bool recursive) {
  auto c = scope.check_entry(path);
  if (!c) return status_error(c.error());
  const fs::path& p = c.value();
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) return fail_status("无法删除", p, "路径不存在");
  if (fs::is_directory(st)) {
    if (recursive) {
      // remove_all removes links found inside, never their targets.
      fs::remove_all(p, ec);
      if (ec) return fail_status("无法删除文件夹", p, ec.message());
      return status_ok();
    }
    if (::rmdir(p.c_str()) != 0) {
      int err = errno;
      if (err == ENOTEMPTY || err == EEXIST) return fail_status("无法删除文件夹", p, "文件夹不是空的");
      return fail_status("无法删除文件夹", p, errno_text(err));
    }
    return status_ok();
  }
  if (::unlink(p.c_str()) != 0) return fail_status("无法删除文件", p, errno_text(errno));
  return status_ok();
}

Status rename(const FsScope& scope, const std::string& from, const std::string& to) {
  auto a = scope.check_entry(from);
  if (!a) return status_error(a.error());
  auto b = scope.check_entry(to);
  if (!b) return status_error(b.error());
  if (::rename(a.value().c_str(), b.value().c_str()) != 0) {
    return status_error("无法重命名：" + a.value().string() + " → " + b.value().string() + "（" +
                        errno_text(errno) + "）");
  }
  fs::path da = a.value().parent_path();
  fs::path db = b.value().parent_path();
  Status s = detail::sync_dir(db);
  if (s && da != db) s = detail::sync_dir(da);
  return s;
}

Expected<FileStat> stat(const FsScope& scope, const std::string& path) {
  auto c = scope.check(path);
  if (!c) return Expected<FileStat>::failure(c.error());
  struct ::stat st {};
  if (::stat(c.value().c_str(), &st) != 0) return fail<FileStat>("无法读取文件信息", c.value(), errno_text(errno));
  FileStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  out.isFile = S_ISREG(st.st_mode);
  out.isDirectory = S_ISDIR(st.st_mode);
  auto entry = canonical_entry_path(path);
  struct ::stat lst {};
  out.isSymlink = entry && ::lstat(entry.value().c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  return Expected<FileStat>::success(out);
}

namespace {

constexpr std::string_view kStagingPrefix = ".orvelle-";
constexpr std::string_view kStagingSuffix = ".part";
constexpr std::string_view kEngineSuffix = ".download";

Status write_error(const fs::path& target, int err) {
  return status_error("无法写入文件：" + target.string() + "（" + errno_text(err) + "）");
}
Status write_failed(const fs::path& target, int err) {
  return status_error("写入文件失败：" + target.string() + "（" + errno_text(err) + "）");
}

// ".orvelle-<pid>-<n>-<8 hex>.part": unique in this process by the count,
// across processes by the pid, and not guessable ahead by another program.
fs::path staging_path(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint32_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) r = static_cast<std::uint32_t>(::getpid());
  char tail[16];
  std::snprintf(tail, sizeof tail, "%08x", r);
  std::string name(kStagingPrefix);
  name += std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + tail;
  name += kStagingSuffix;
  return target.parent_path() / name;
}

// The pid a staging name was made by, or 0.
long staging_pid(std::string_view name) {
  if (!is_staging_name(name)) return 0;
  name.remove_prefix(kStagingPrefix.size());
  long pid = 0;
  for (char c : name) {
    if (c == '-') break;
    pid = pid * 10 + (c - '0');
    if (pid > 1L << 30) return 0;
  }
  return pid;
}

// Staging files left by processes that no longer run (a write cut by a
// kill) are removed, once per folder and process, before the first write.
void sweep_stale_staging(const fs::path& dir) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(dir.string()).second) return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    const long pid = staging_pid(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    const fs::path p = dir / name;
    struct ::stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(p.c_str());
  }
}

// What a write may not replace: a folder. Checked before any byte is
// written, with the text an open of it for writing would give.
Status writable_target(const fs::path& target) {
  struct ::stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return write_error(target, EISDIR);
  return status_ok();
}

// Syncs the staging file open at `fd` with the target's mode (0600 for a new
// file) and renames it over the target. The folder is synced when a file
// was replaced, so that the new bytes (not the old file) are what survives
// a crash of the system; a new name is made durable by the page's own
// rename or by the next write of the folder, as the names of files written
// in place always were.
Status replace_with(const fs::path& target, const fs::path& staged, Fd& fd) {
  struct ::stat st {};
  const bool replaces = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const mode_t mode = replaces ? (st.st_mode & 07777) : 0600;
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    return write_failed(target, err);
  }
  if (int err = fd.close_checked()) {
    ::unlink(staged.c_str());
    return write_failed(target, err);
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    return write_error(target, err);
  }
  return replaces ? detail::sync_dir(target.parent_path()) : status_ok();
}

// Adds the staging file's bytes to the end of the target (created 0600 when
// missing), synced, and removes the staging file.
Status append_from(const fs::path& target, const fs::path& staged, Fd& in) {
  struct ::stat before {};
  const bool existed = ::lstat(target.c_str(), &before) == 0;
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    return write_error(target, err);
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::unlink(staged.c_str());
      return write_failed(target, err);
    }
    if (n == 0) break;
    if (int err = detail::write_all(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) {
      ::unlink(staged.c_str());
      return write_failed(target, err);
    }
  }
  int err = ::fsync(out.get()) == 0 ? 0 : errno;
  if (!err) err = out.close_checked();
  ::unlink(staged.c_str());
  if (err) return write_failed(target, err);
  return existed ? status_ok() : detail::sync_dir(target.parent_path());
}

}  // namespace

bool is_staging_name(std::string_view name) {
  // ".orvelle-" digits "-" digits "-" 8 hex ".part", or that with the
  // suffix the engine writes under until the bytes are complete.
  if (!name.starts_with(kStagingPrefix)) return false;
  name.remove_prefix(kStagingPrefix.size());
  for (int field = 0; field < 2; ++field) {
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits > 20 || digits >= name.size() || name[digits] != '-') return false;
    name.remove_prefix(digits + 1);
  }
  if (name.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  name.remove_prefix(8);
  if (!name.starts_with(kStagingSuffix)) return false;
  name.remove_prefix(kStagingSuffix.size());
  return name.empty() || name == kEngineSuffix;
}

Status write_file(const FsScope& scope, const std::string& path, std::string_view bytes, bool append) {
  auto c = scope.check(path);
  if (!c) return status_error(c.error());
  const fs::path& target = c.value();
  if (append) return detail::write_file_synced(target, bytes, true);
  if (Status s = writable_target(target); !s) return s;
  sweep_stale_staging(target.parent_path());
  // A new file too is written under a staging name and renamed once synced:
  // written in place, a write cut by a kill would leave a cut file under
  // the name callers read.
  const fs::path staged = staging_path(target);
  Fd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    // A folder the user may not add names to, holding a file they may
    // write: the file is written in place, as nothing else can be done.
    if (err == EACCES || err == EPERM) return detail::write_file_synced(target, bytes, false);
    return write_error(target, err);
  }
  if (int err = detail::write_all(fd.get(), bytes)) {
    ::unlink(staged.c_str());
    return write_failed(target, err);
  }
  return replace_with(target, staged, fd);
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<OpenedFile> open_read(const FsScope& scope, const std::string& path) {
  using R = Expected<OpenedFile>;
  auto c = scope.check(path);
  if (!c) return R::failure(c.error());
  const fs::path& file = c.value();
  // The canonical path holds no link: one found now was put there since.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return R::failure("无法读取文件：" + file.string() + "（" + errno_text(errno) + "）");
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return R::failure("无法读取文件：" + file.string() + "（" + errno_text(errno) + "）");
  if (!S_ISREG(st.st_mode)) return R::failure("无法读取文件：" + file.string() + "（不是普通文件）");
  return R::success(OpenedFile(fd.release(), static_cast<std::uint64_t>(st.st_size)));
}

Expected<StagedWrite> stage_write(const FsScope& scope, const std::string& path) {
  using R = Expected<StagedWrite>;
  auto c = scope.check(path);
  if (!c) return R::failure(c.error());
  const fs::path& target = c.value();
  if (Status s = writable_target(target); !s) return R::failure(s.error());
  const fs::path dir = target.parent_path();
  struct ::stat st {};
  if (::stat(dir.c_str(), &st) != 0) return R::failure(write_error(target, errno).error());
  if (!S_ISDIR(st.st_mode)) return R::failure(write_error(target, ENOTDIR).error());
  sweep_stale_staging(dir);
  return R::success(StagedWrite{target, staging_path(target)});
}

void discard_staged(const StagedWrite& w) {
  // The engine writes under the staging name plus its own suffix until the
  // bytes are complete.
  ::unlink(w.staged.c_str());
  ::unlink((w.staged.string() + std::string(kEngineSuffix)).c_str());
}

Status commit_staged(const FsScope& scope, const std::string& path, const StagedWrite& w, bool append) {
  auto c = scope.check(path);
  if (!c || c.value() != w.target) {
    discard_staged(w);
    return status_error(c ? "路径不在允许的范围内：" + path : c.error());
  }
  Fd fd(::open(w.staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  int err = fd.get() < 0 ? errno : 0;
  struct ::stat st {};
  if (!err && ::fstat(fd.get(), &st) != 0) err = errno;
  if (!err && !S_ISREG(st.st_mode)) err = EINVAL;
  if (err) {
    discard_staged(w);
    return write_failed(w.target, err);
  }
  if (append) return append_from(w.target, w.staged, fd);
  if (Status s = writable_target(w.target); !s) {
    discard_staged(w);
    return s;
  }
  return replace_with(w.target, w.staged, fd);
}


}  // namespace orvelle::page_fs
