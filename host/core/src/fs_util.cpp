#include "fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace orvelle::detail {

std::string errno_text(int err) { return std::generic_category().message(err); }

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
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return status_error("无法创建文件夹：" + dir.string() + "（" + errno_text(errno) + "）");
  }
  if (!fs::is_directory(dir, ec)) return status_error("无法创建文件夹：" + dir.string());
  return status_ok();
}

Status write_file_synced(const fs::path& file, std::string_view bytes, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  Fd fd(::open(file.c_str(), flags, 0600));
  if (fd.get() < 0) return status_error("无法写入文件：" + file.string() + "（" + errno_text(errno) + "）");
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

Status replace_file(const fs::path& file, std::string_view bytes) {
  fs::path dir = file.parent_path();
  if (Status made = make_dirs(dir); !made) return made;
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
  return sync_dir(dir);
}

Expected<std::string> read_file_bytes(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Expected<std::string>::failure("无法读取文件：" + file.string() + "（" + errno_text(errno) + "）");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Expected<std::string>::failure("无法读取文件：" + file.string() + "（" + errno_text(errno) + "）");
  }
  if (!S_ISREG(st.st_mode)) {
    return Expected<std::string>::failure("无法读取文件：" + file.string() + "（不是普通文件）");
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Expected<std::string>::failure("读取文件失败：" + file.string() + "（" + errno_text(errno) + "）");
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return Expected<std::string>::success(std::move(out));
}

Status copy_file_synced(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return status_error(errno_text(errno) + "：" + from.string());
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return status_error(errno_text(errno) + "：" + to.string());
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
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
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace orvelle::detail
