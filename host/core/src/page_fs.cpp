#include "orvelle/page_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "fs_util.hpp"
#include "orvelle/safe_open.hpp"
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
  const safe_open::Opened o = safe_open::open_no_links(c.value(), safe_open::Want::Inspect);
  if (o.fd) return Expected<bool>::success(true);
  if (o.err == ENOENT || o.err == ENOTDIR) return Expected<bool>::success(false);
  return fail<bool>("无法检查路径", c.value(), safe_open::reason(o.err));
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
  // Listed through the folder's own descriptor: a folder swapped for a link
  // after the check is not followed, and each entry is looked at where it
  // was listed.
  safe_open::Opened o = safe_open::open_no_links(c.value(), safe_open::Want::ListDir);
  if (!o.fd) return fail<std::vector<DirEntry>>("无法列出文件夹", c.value(), safe_open::reason(o.err));
  DIR* d = ::fdopendir(o.fd.get());
  if (!d) return fail<std::vector<DirEntry>>("无法列出文件夹", c.value(), errno_text(errno));
  o.fd.release();  // the listing owns it now
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry entry;
    entry.name = lossy_utf8(e->d_name);
    struct ::stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.isSymlink = S_ISLNK(st.st_mode);
      entry.isDirectory = S_ISDIR(st.st_mode);
      entry.isFile = S_ISREG(st.st_mode);
      if (entry.isFile) {
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      }
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  if (err) return fail<std::vector<DirEntry>>("无法列出文件夹", c.value(), errno_text(err));
  return R::success(std::move(out));
}

Expected<std::string> read_text_file(const FsScope& scope, const std::string& path) {
  using R = Expected<std::string>;
  auto opened = open_read(scope, path);
  if (!opened) return R::failure(opened.error());
  auto bytes = detail::read_fd_bytes(opened.value().fd(), opened.value().size());
  if (!bytes) return R::failure("读取文件失败：" + path + "（" + bytes.error() + "）");
  return bytes;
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
  const safe_open::Opened o = safe_open::open_no_links(c.value(), safe_open::Want::Inspect);
  struct ::stat st {};
  if (!o.fd) return fail<FileStat>("无法读取文件信息", c.value(), safe_open::reason(o.err));
  if (::fstat(o.fd.get(), &st) != 0) return fail<FileStat>("无法读取文件信息", c.value(), errno_text(errno));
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
// in place always were. `sync` false (only a new file, never one that
// replaces another) leaves the bytes to the caller's later sync of the
// file system: many new files, synced once before anything names them.
Status replace_with(const fs::path& target, const fs::path& staged, Fd& fd, bool sync = true) {
  struct ::stat st {};
  const bool replaces = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const mode_t mode = replaces ? (st.st_mode & 07777) : 0600;
  if (replaces) sync = true;
  if (::fchmod(fd.get(), mode) != 0 || (sync && ::fsync(fd.get()) != 0)) {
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

// Adds bytes to the end of a file (created 0600 when missing). A write the
// disk refuses half way (full, over a quota) takes back what it added: the
// file is as it was before the call, never with a cut piece at its end that
// a later append would be written after.
class Appender {
 public:
  explicit Appender(const fs::path& target)
      : target_(target), existed_(exists_now(target)), out_(detail::open_for_writing(target, true)) {
    if (out_.get() < 0) {
      open_err_ = errno;
      return;
    }
    struct ::stat at {};
    if (::fstat(out_.get(), &at) != 0) open_err_ = errno;
    else start_ = at.st_size;
  }
  // The failure of the open, or ok.
  Status opened() const {
    if (!open_err_) return status_ok();
    return status_error("无法写入文件：" + target_.string() + "（" + detail::writing_error_text(open_err_) + "）");
  }
  int add(std::string_view bytes) { return detail::write_all(out_.get(), bytes); }
  // Undoes what was added and answers `s`.
  Status undo(Status s) {
    if (::ftruncate(out_.get(), start_) != 0) { /* the failure below is what the caller hears */ }
    return s;
  }
  Status finish(bool sync) {
    if (sync && ::fsync(out_.get()) != 0) return undo(write_failed(target_, errno));
    if (int err = out_.close_checked()) return write_failed(target_, err);
    return existed_ || !sync ? status_ok() : detail::sync_dir(target_.parent_path());
  }

 private:
  static bool exists_now(const fs::path& p) {
    struct ::stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  fs::path target_;
  bool existed_;
  Fd out_;
  int open_err_ = 0;
  off_t start_ = 0;
};

// Adds the staging file's bytes to the end of the target, synced unless
// `sync` is false, and removes the staging file. A file written in many
// pieces is synced once, with its last piece: a sync per piece made the
// writer wait for the disk on every piece.
Status append_from(const fs::path& target, const fs::path& staged, Fd& in, bool sync) {
  Appender out(target);
  if (Status s = out.opened(); !s) {
    ::unlink(staged.c_str());
    return s;
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::unlink(staged.c_str());
      return out.undo(write_failed(target, err));
    }
    if (n == 0) break;
    if (int err = out.add(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      ::unlink(staged.c_str());
      return out.undo(write_failed(target, err));
    }
  }
  ::unlink(staged.c_str());
  return out.finish(sync);
}

Status append_bytes(const fs::path& target, std::string_view bytes) {
  Appender out(target);
  if (Status s = out.opened(); !s) return s;
  if (int err = out.add(bytes)) return out.undo(write_failed(target, err));
  return out.finish(true);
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
  if (append) return append_bytes(target, bytes);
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

namespace {

// Slicing by 8: eight table look-ups per eight bytes, about a byte per
// cycle, which keeps a CRC of a large image well below the time its read
// takes.
struct CrcTables {
  std::uint32_t t[8][256];
  CrcTables() {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    for (std::uint32_t n = 0; n < 256; ++n) {
      for (int k = 1; k < 8; ++k) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
    }
  }
};

const CrcTables& crc_tables() {
  static const CrcTables tables;
  return tables;
}

// Reads the whole of an opened file in pieces, handing each to `take`;
// answers errno of a failed read, or EIO when the file is not `expect`
// bytes long (it changed while it was read).
template <class Take>
int read_pieces(int fd, std::uint64_t expect, Take&& take) {
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > expect) return EIO;
    if (int err = take(buf.data(), static_cast<size_t>(n))) return err;
  }
  return total == expect ? 0 : EIO;
}

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t n) {
  const auto& T = crc_tables().t;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t c = ~crc;
  while (n >= 8) {
    const std::uint32_t a = c ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                 static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    c = T[7][a & 0xFF] ^ T[6][(a >> 8) & 0xFF] ^ T[5][(a >> 16) & 0xFF] ^ T[4][a >> 24] ^ T[3][p[4]] ^ T[2][p[5]] ^
        T[1][p[6]] ^ T[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) c = T[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

Expected<FileCrc> crc32_file(const FsScope& scope, const std::string& path) {
  using R = Expected<FileCrc>;
  auto opened = open_read(scope, path);
  if (!opened) return R::failure(opened.error());
  FileCrc out;
  out.size = opened.value().size();
  std::uint32_t crc = 0;
  const int err = read_pieces(opened.value().fd(), out.size, [&](const char* b, size_t n) {
    crc = crc32_update(crc, b, n);
    return 0;
  });
  if (err) return R::failure("读取文件失败：" + path + "（" + errno_text(err) + "）");
  out.crc = crc;
  return R::success(out);
}

Status append_parts(const FsScope& scope, const std::string& path, const std::vector<AppendPart>& parts, bool sync) {
  auto c = scope.check(path);
  if (!c) return status_error(c.error());
  const fs::path& target = c.value();
  if (Status s = writable_target(target); !s) return s;
  // Every source is opened before the first byte is written: a path the
  // scope refuses or a missing file writes nothing.
  std::vector<OpenedFile> sources;
  for (const AppendPart& part : parts) {
    if (!part.file) continue;
    auto opened = open_read(scope, part.from);
    if (!opened) return status_error(opened.error());
    if (opened.value().size() != part.size) {
      return status_error("读取文件失败：" + part.from + "（文件已改变）");
    }
    sources.push_back(std::move(opened.value()));
  }
  // A call that fails half way takes back what it appended: the file is
  // as it was before the call (a source found changed while it was copied,
  // a full disk).
  Appender out(target);
  if (Status s = out.opened(); !s) return s;
  size_t next = 0;
  for (const AppendPart& part : parts) {
    if (!part.file) {
      if (int err = out.add(part.bytes)) return out.undo(write_failed(target, err));
      continue;
    }
    std::uint32_t crc = 0;
    int write_err = 0;
    const int err = read_pieces(sources[next++].fd(), part.size, [&](const char* b, size_t n) {
      if (part.crc) crc = crc32_update(crc, b, n);
      write_err = out.add(std::string_view(b, n));
      return write_err;
    });
    if (write_err) return out.undo(write_failed(target, write_err));
    if (err || (part.crc && crc != *part.crc)) {
      return out.undo(status_error("读取文件失败：" + part.from + "（" + (err && err != EIO ? errno_text(err) : std::string("文件已改变")) + "）"));
    }
  }
  return out.finish(sync);
}

Status sync_fs(const FsScope& scope, const std::string& path) {
  auto c = scope.check(path);
  if (!c) return status_error(c.error());
  const safe_open::Opened o = safe_open::open_no_links(c.value(), safe_open::Want::ListDir);
  if (!o.fd) return fail_status("同步磁盘失败", c.value(), safe_open::reason(o.err));
  if (::syncfs(o.fd.get()) != 0) return fail_status("同步磁盘失败", c.value(), errno_text(errno));
  return status_ok();
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<OpenedFile> open_read(const FsScope& scope, const std::string& path) {
  using R = Expected<OpenedFile>;
  auto c = scope.check(path);
  if (!c) return R::failure(c.error());
  // The checked path is opened with no link followed anywhere on it, and
  // only when it is a regular file (a pipe would block until a writer came).
  safe_open::Opened o = safe_open::open_no_links(c.value(), safe_open::Want::ReadFile);
  if (!o.fd) return R::failure("无法读取文件：" + c.value().string() + "（" + safe_open::reason(o.err) + "）");
  return R::success(OpenedFile(o.fd.release(), static_cast<std::uint64_t>(o.size)));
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

Status commit_staged(const FsScope& scope, const std::string& path, const StagedWrite& w, bool append, bool sync) {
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
  if (append) return append_from(w.target, w.staged, fd, sync);
  if (Status s = writable_target(w.target); !s) {
    discard_staged(w);
    return s;
  }
  return replace_with(w.target, w.staged, fd, sync);
}


namespace {

const std::int64_t g_process_started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();

bool process_ended(long pid) { return pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// "<name>.tmp<pid>": the thumbnail maker's temporary file; the pid or 0.
long thumb_tmp_pid(std::string_view name) {
  const size_t at = name.rfind(".tmp");
  if (at == std::string_view::npos || at == 0) return 0;
  std::string_view digits = name.substr(at + 4);
  if (digits.empty() || digits.size() > 10) return 0;
  long pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Which of the page's own staging names a folder may hold.
enum class PageTmp { None, JsonTmp, AnyTmp };

struct Sweep {
  std::int64_t started_ms;
  std::size_t removed = 0;

  void folder(safe_open::Opened dir, const std::string& rel, int depth) {
    DIR* d = ::fdopendir(dir.fd.get());
    if (!d) return;
    dir.fd.release();
    const int fd = ::dirfd(d);
    const PageTmp page_tmp = rel == "canvases" || rel == "plugin-data" ? PageTmp::JsonTmp
                             : rel.starts_with("plugin-data/") && rel.ends_with("/files") &&
                                     std::count(rel.begin(), rel.end(), '/') == 2
                                 ? PageTmp::AnyTmp
                                 : PageTmp::None;
    const bool thumb_tmp = rel == "images/thumbs" || rel == "cache";
    std::vector<std::string> folders;
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct ::stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!(rel.empty() && name == "trash")) folders.emplace_back(name);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      bool stale = false;
      if (is_staging_name(name)) {
        stale = process_ended(staging_pid(name));
      } else if (thumb_tmp && thumb_tmp_pid(name) > 0) {
        stale = process_ended(thumb_tmp_pid(name));
      } else if (page_tmp != PageTmp::None && name.size() > 4 && name.ends_with(".tmp")) {
        const bool named = page_tmp == PageTmp::AnyTmp || (name.size() > 9 && name.ends_with(".json.tmp"));
        stale = named && mtime < started_ms;
      }
      if (stale && ::unlinkat(fd, e->d_name, 0) == 0) ++removed;
    }
    if (depth < 16) {
      for (const std::string& name : folders) {
        safe_open::Opened sub = safe_open::open_in(fd, name.c_str(), safe_open::Want::ListDir);
        if (sub.fd) folder(std::move(sub), rel.empty() ? name : rel + "/" + name, depth + 1);
      }
    }
    ::closedir(d);
  }
};

}  // namespace

std::int64_t process_started_ms() { return g_process_started_ms; }

std::size_t sweep_dead_staging(const fs::path& data_dir, std::int64_t started_ms) {
  try {
    safe_open::Opened root = safe_open::open_no_links(data_dir, safe_open::Want::ListDir);
    if (!root.fd) return 0;
    Sweep sweep{started_ms};
    sweep.folder(std::move(root), "", 0);
    return sweep.removed;
  } catch (...) {
    return 0;
  }
}

}  // namespace orvelle::page_fs
