/*
 * Reads, writes and copies files through system calls and reports failures as text. The writers
 * share one path: open_for_writing refuses anything but a regular file, write_all pushes out the
 * bytes, then fsync and a checked close must succeed before the file counts as written.
 * replace_file builds on that with a temporary file, a rename and a sync of the folder.
 * read_file_bytes takes only regular files, while read_fd_bytes and copy_fd_synced read from the
 * descriptor they are given.
 */
#include "fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace orvelle::detail {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Returns 0 or the errno of the failed write. A short write is normal: if 4 of 10 bytes go out, p
// moves on by 4 and the loop tries the other 6.
int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Climbs to the nearest existing folder, then makes the missing ones on the way back, open to the
// owner only.
Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (!ec && fs::is_directory(st)) return status_ok();
  if (!ec && fs::exists(st)) return status_error("无法创建文件夹：" + dir.string() + "（已有同名文件）");
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    Status up = make_dirs(parent);
    if (!up) return up;
  }
  // Another process may make the folder between the look above and this call, so EEXIST is let
  // through; the check after it tells a folder from something else with that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return status_error("无法创建文件夹：" + dir.string() + "（" + errno_text(errno) + "）");
  }
  if (!fs::is_directory(dir, ec)) return status_error("无法创建文件夹：" + dir.string());
  return status_ok();
}

// Returns -1 on failure, and callers then read errno for the reason. O_NOFOLLOW makes the open
// fail when the last name is a link, so the link's target is not written.
int open_for_writing(const fs::path& file, bool append) {
  // A named pipe in the file's place would block a plain open until some
  // reader came: opened non-blocking (a pipe without a reader then fails at
  // once), anything but a regular file refused, then blocking again.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (append ? O_APPEND : 0);
  Fd fd(::open(file.c_str(), flags, 0600));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return -1;
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return -1;
  // Truncated only once it is known to be a regular file.
  if (!append && ::ftruncate(fd.get(), 0) != 0) return -1;
  return fd.release();
}

std::string writing_error_text(int err) {
  // ENXIO: a pipe without a reader, or a device or socket in the file's place.
  return err == ENXIO ? std::string("不是普通文件") : errno_text(err);
}

Status write_file_synced(const fs::path& file, std::string_view bytes, bool append) {
  Fd fd(open_for_writing(file, append));
  if (fd.get() < 0) return status_error("无法写入文件：" + file.string() + "（" + writing_error_text(errno) + "）");
  if (int err = write_all(fd.get(), bytes)) {
    return status_error("写入文件失败：" + file.string() + "（" + errno_text(err) + "）");
  }
  if (::fsync(fd.get()) != 0) {
    return status_error("写入文件失败：" + file.string() + "（" + errno_text(errno) + "）");
  }
  if (int err = fd.close_checked()) {
    return status_error("写入文件失败：" + file.string() + "（" + errno_text(err) + "）");
  }
  return status_ok();
}

Status sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return status_error("无法同步文件夹：" + dir.string() + "（" + errno_text(errno) + "）");
  if (::fsync(fd.get()) != 0) {
    return status_error("无法同步文件夹：" + dir.string() + "（" + errno_text(errno) + "）");
  }
  return status_ok();
}

// Whoever opens file sees the old content or the new, not a half-written mix, because rename swaps
// the name in one step. file needs a folder part: for a bare name parent_path is empty and
// make_dirs fails.
Status replace_file(const fs::path& file, std::string_view bytes) {
  fs::path dir = file.parent_path();
  if (Status made = make_dirs(dir); !made) return made;
  // Placed next to file, because rename cannot cross file systems.
  fs::path tmp = file;
  tmp += ".tmp" + std::to_string(::getpid());
  if (Status w = write_file_synced(tmp, bytes, false); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return status_error("无法替换文件：" + file.string() + "（" + errno_text(err) + "）");
  }
  // The swap is sure to last through a crash only once the folder is synced. An error from here
  // comes after the rename, when file already has the new content.
  return sync_dir(dir);
}

// size_hint only reserves room. The end is a read of 0 bytes, so a file that has grown since it
// was measured is still read to its end.
Expected<std::string> read_fd_bytes(int fd, std::uint64_t size_hint) {
  std::string out;
  out.reserve(static_cast<size_t>(size_hint));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Expected<std::string>::failure(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return Expected<std::string>::success(std::move(out));
}

Expected<std::string> read_file_bytes(const fs::path& file) {
  using R = Expected<std::string>;
  auto failure = [&](const std::string& why) { return R::failure("无法读取文件：" + file.string() + "（" + why + "）"); };
  // Only a regular file is opened at all, and without blocking: a named
  // pipe put in its place would hold the open until some writer came.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return failure(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return failure("不是普通文件");
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return failure(errno_text(errno));
  // Asked again on the open descriptor, because the path could have come to mean another file
  // since the first look.
  if (::fstat(fd.get(), &st) != 0) return failure(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return failure("不是普通文件");
  auto bytes = read_fd_bytes(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!bytes) return R::failure("读取文件失败：" + file.string() + "（" + bytes.error() + "）");
  return bytes;
}

// Copies from the current position of in and does not close it; from serves the messages only. A
// failure part-way leaves in to what was written so far.
Status copy_fd_synced(int in, const fs::path& from, const fs::path& to) {
  Fd out(open_for_writing(to, false));
  if (out.get() < 0) return status_error(writing_error_text(errno) + "：" + to.string());
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return status_error(errno_text(errno) + "：" + from.string());
    }
    if (n == 0) break;
    if (int err = write_all(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return status_error(errno_text(err) + "：" + to.string());
    }
  }
  if (::fsync(out.get()) != 0) return status_error(errno_text(errno) + "：" + to.string());
  if (int err = out.close_checked()) return status_error(errno_text(err) + "：" + to.string());
  return status_ok();
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  // Both positions are inclusive, hence the + 1: " ab " gives b = 1, e = 2 and a length of 2.
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace orvelle::detail
