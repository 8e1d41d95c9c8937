// Opening what the page may read, without being led elsewhere on the way.
//
// A path the page sends is first made canonical and checked against the
// scope (FsScope::check): that resolves every link once and judges where it
// leads. Between that check and the open, another program can replace a file
// or a folder on the way with a link to somewhere else; an open that follows
// links would then read the other place. So the canonical path, which holds
// no link, is opened with no link allowed on any of its components (openat2
// with RESOLVE_NO_SYMLINKS where the kernel has it, else one component at a
// time with O_NOFOLLOW): what is opened is exactly the entry the check
// judged, lying where the check saw it, below the granted folder.
//
// A file to read must be a regular file, and that is known before it is
// opened for reading: a named pipe would block the open until some writer
// appears, a device may do anything when opened. The entry is looked at
// through its already opened folder, opened non-blocking, and looked at
// again through the descriptor (same file, still regular) before it is
// handed over.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace orvelle::safe_open {

namespace fs = std::filesystem;

// An owned descriptor (closed on destruction; movable).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What the caller will do with what it opens.
enum class Want {
  ReadFile,  // a regular file, read-only (blocking mode restored)
  ListDir,   // a folder, to list its entries
  Inspect,   // any entry that is not a link, for its metadata (O_PATH)
};

// How the components are walked: Auto uses openat2 where the kernel offers
// it; Components always goes one name at a time (what older kernels get).
enum class Walk { Auto, Components };

// The failure of an open: an errno value (ELOOP when a link stood on the
// way, ENOENT, EACCES, …) or kNotRegular for a ReadFile of something that
// is not a regular file (a folder, pipe, socket or device).
inline constexpr int kNotRegular = -1;

struct Opened {
  UniqueFd fd;
  int err = 0;  // 0 when fd is open
  // For ReadFile: the file's size when it was opened.
  off_t size = 0;
};

// Opens an absolute path that holds no ".", ".." or empty names and, if the
// scope check made it, no link. Never follows a link, never blocks on a
// pipe. No exception leaves it.
Opened open_no_links(const fs::path& canonical, Want want, Walk walk = Walk::Auto) noexcept;

// The same for one name inside an open folder (a walk through a tree): no
// link is followed in the name.
Opened open_in(int dirfd, const char* name, Want want) noexcept;

// The reason of a failed open as the page reads it ("不是普通文件", the
// system's text, or a text for a link found on the way).
std::string reason(int err);

}  // namespace orvelle::safe_open
