#include "orvelle/page_fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "fs_util.hpp"
#include "orvelle/utf8.hpp"

namespace orvelle::page_fs {

namespace {

using detail::errno_text;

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

Status write_file(const FsScope& scope, const std::string& path, std::string_view bytes, bool append) {
  auto c = scope.check(path);
  if (!c) return status_error(c.error());
  return detail::write_file_synced(c.value(), bytes, append);
}

}  // namespace orvelle::page_fs
