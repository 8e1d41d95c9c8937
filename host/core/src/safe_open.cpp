/*
 * Opens files and folders by path and refuses a symbolic link at any component. The parent folder
 * is opened first, by a single openat2 call or by a walk one component at a time, and the last
 * name is then opened relative to that descriptor. Results travel as Opened, which holds either an
 * owned descriptor or an error code that reason() can put into words. A process-wide flag
 * remembers when openat2 cannot be used.
 */
#include "orvelle/safe_open.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fs_util.hpp"

namespace orvelle::safe_open {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Set once openat2 turned out to be missing (an older kernel, or a sandbox
// that refuses system calls it does not know): every later open walks the
// components.
std::atomic<bool> g_no_openat2{false};

Opened failed(int err) {
  Opened o;
  o.err = err;
  return o;
}

// O_NOFOLLOW covers only the last component, so a name with a slash could pass through a link in
// the middle, and ".." would leave the folder.
bool plain_name(const char* name) {
  return name && *name && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && !std::strchr(name, '/');
}

// A folder below "/" as an O_PATH descriptor, no component a link.
Opened open_folder_path(const fs::path& dir, Walk walk) {
  if (!dir.is_absolute()) return failed(EINVAL);
  // Checked before either way of opening, because the resolve flags below stop links but not "..".
  for (const fs::path& part : dir.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    if (!plain_name(part.c_str())) return failed(EINVAL);
  }
  if (walk == Walk::Auto && !g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0; tries < 8; ++tries) {
      const long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
      if (fd >= 0) {
        Opened o;
        o.fd = UniqueFd(static_cast<int>(fd));
        return o;
      }
      const int err = errno;
      if (err == EAGAIN || err == EINTR) continue;  // a rename raced the walk
      // These errors are taken to mean that the call is unavailable, so the walk takes over.
      // Others, such as ELOOP or ENOENT, are an answer about the path and end the attempt.
      if (err == ENOSYS || err == EPERM || err == E2BIG) {
        // Relaxed order is enough: the flag guards no other data, and a thread that misses it just
        // tries openat2 again.
        g_no_openat2.store(true, std::memory_order_relaxed);
        break;
      }
      return failed(err);
    }
    // With the flag clear, all eight tries were interrupted or raced; this is reported and does
    // not start the walk.
    if (!g_no_openat2.load(std::memory_order_relaxed)) return failed(EAGAIN);
  }
  // For "/a/b" this opens "/", then "a" in it, then "b" in that. Each step starts from a held
  // descriptor, so renaming an earlier folder cannot redirect the later ones.
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return failed(errno);
  for (const fs::path& part : dir.relative_path()) {
    if (part.empty()) continue;
    UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct ::stat st {};
    if (!next) {
      const int err = errno;
      // O_PATH with O_NOFOLLOW may refuse a link as "not a folder"; say
      // what it was.
      if (err == ENOTDIR && ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return failed(ELOOP);
      }
      return failed(err);
    }
    if (::fstat(next.get(), &st) != 0) return failed(errno);
    if (S_ISLNK(st.st_mode)) return failed(ELOOP);
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    // The move closes the folder just left, so the walk holds at most two descriptors at a time.
    at = std::move(next);
  }
  Opened o;
  o.fd = std::move(at);
  return o;
}

}  // namespace

// dirfd is borrowed and stays open; the caller still has to close it.
Opened open_in(int dirfd, const char* name, Want want) noexcept {
  if (!plain_name(name)) return failed(EINVAL);
  struct ::stat st {};
  switch (want) {
    case Want::ReadFile: {
      // Looked at before it is opened: only a regular file is opened at all.
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
      if (S_ISLNK(st.st_mode)) return failed(ELOOP);
      if (!S_ISREG(st.st_mode)) return failed(kNotRegular);
      // Non-blocking in case it was swapped for a pipe meanwhile.
      UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!fd) return failed(errno);
      // The name may have changed hands since the first look, so type and size are taken from the
      // opened descriptor.
      if (::fstat(fd.get(), &st) != 0) return failed(errno);
      if (!S_ISREG(st.st_mode)) return failed(kNotRegular);
      // Non-blocking mode was only for the open itself; it is cleared so that the caller gets an
      // ordinary blocking descriptor.
      const int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed(errno);
      Opened o;
      o.fd = std::move(fd);
      o.size = st.st_size;
      return o;
    }
    case Want::ListDir: {
      UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) {
        const int err = errno;
        if (err == ENOTDIR && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return failed(ELOOP);
        }
        return failed(err);
      }
      Opened o;
      o.fd = std::move(fd);
      return o;
    }
    case Want::Inspect: {
      UniqueFd fd(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return failed(errno);
      // O_PATH with O_NOFOLLOW succeeds on a link and yields the link itself, so this look is what
      // refuses it. Other file types are accepted.
      if (::fstat(fd.get(), &st) != 0) return failed(errno);
      if (S_ISLNK(st.st_mode)) return failed(ELOOP);
      Opened o;
      o.fd = std::move(fd);
      return o;
    }
  }
  return failed(EINVAL);
}

Opened open_no_links(const fs::path& canonical, Want want, Walk walk) noexcept {
  try {
    // Trailing separators are dropped so that "/a/b/" has "b" as its last name; the loop stops at
    // the root.
    fs::path p = canonical;
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    if (!p.is_absolute()) return failed(EINVAL);
    if (!p.has_relative_path()) {
      // The root itself: a folder, never a file.
      if (want == Want::ReadFile) return failed(kNotRegular);
      Opened o;
      o.fd = UniqueFd(::open("/", (want == Want::ListDir ? O_RDONLY | O_DIRECTORY : O_PATH) | O_CLOEXEC));
      if (!o.fd) o.err = errno;
      return o;
    }
    Opened folder = open_folder_path(p.parent_path(), walk);
    if (!folder.fd) return folder;
    return open_in(folder.fd.get(), p.filename().c_str(), want);
  } catch (...) {
    // Path operations can throw when memory runs out, and an exception leaving a noexcept function
    // would end the process.
    return failed(ENOMEM);
  }
}

std::string reason(int err) {
  if (err == kNotRegular) return "不是普通文件";
  // This wording suits callers that pass an already canonical path, as plugin_files::open does,
  // where a link can only have appeared since.
  if (err == ELOOP) return "路径在检查之后被换成了链接";
  return detail::errno_text(err);
}

}  // namespace orvelle::safe_open
