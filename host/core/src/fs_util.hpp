// Small POSIX file helpers shared by the core's file code (internal).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "orvelle/expected.hpp"

namespace orvelle::detail {

namespace fs = std::filesystem;

// The system's text for an errno value.
std::string errno_text(int err);

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the close error (it can carry a write error).
  int close_checked() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes every byte (retrying short writes); 0 or the errno value.
int write_all(int fd, std::string_view bytes);

// Creates a folder and every missing parent, each new one with mode 0700.
// An existing folder is fine; an existing non-folder is an error.
Status make_dirs(const fs::path& dir);

// Writes bytes to a file (created 0600 when new), truncating or appending,
// then fsync and close. Does not follow a link in the last component.
Status write_file_synced(const fs::path& file, std::string_view bytes, bool append);

// Replaces a file's whole content atomically: a temporary file beside it is
// written and synced, renamed over the file, and the folder is synced.
// Creates the folder (0700) when missing.
Status replace_file(const fs::path& file, std::string_view bytes);

// fsync of a folder, so that new or renamed entries survive a crash.
Status sync_dir(const fs::path& dir);

// The whole content of a regular file (links followed: the host's own
// files). Anything else (a pipe, a device, a folder) is refused before it
// is opened for reading, so no open blocks.
Expected<std::string> read_file_bytes(const fs::path& file);

// Everything left to read from a descriptor; the error is the system's text.
Expected<std::string> read_fd_bytes(int fd, std::uint64_t size_hint);

// Opens a regular file for writing (created 0600 when new; truncated unless
// appending), never following a link in the last component and never
// blocking on a pipe: a descriptor, or -1 with errno set (ENXIO for
// something that is not a regular file).
int open_for_writing(const fs::path& file, bool append);
// The text of open_for_writing's failure.
std::string writing_error_text(int err);

// Copies what is left to read of `in` (a file opened for reading) to a file
// (created 0600 when new, truncated), synced. The target is not followed
// when it is a link. `from` only names the source in error texts.
Status copy_fd_synced(int in, const fs::path& from, const fs::path& to);

// Leading and trailing white space removed.
std::string trim(std::string_view s);

}  // namespace orvelle::detail
