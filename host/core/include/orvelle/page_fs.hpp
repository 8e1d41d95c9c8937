// The page's file operations (the `fs` member of the page API). Every path
// must be absolute; it is made canonical and checked against the scope
// before anything is touched (both ends of a rename). Whole-file writes are
// durable and whole: the bytes go to a staging file beside the target, are
// flushed to disk (fsync) and renamed over it, so a write cut short (a kill,
// a full disk) leaves the old file as it was; a rename also flushes the
// folders involved. New folders are created with mode 0700 and new files
// with 0600 (a replaced file keeps its mode): the data directory holds
// service keys. Failures answer clear texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/expected.hpp"
#include "orvelle/fs_scope.hpp"

namespace orvelle::page_fs {

struct DirEntry {
  std::string name;
  bool isFile = false;
  bool isDirectory = false;
  bool isSymlink = false;
  // For regular files only: size and modification time (epoch ms), so a
  // caller sorting thousands of files by age needs no call per file.
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

struct FileStat {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // epoch milliseconds
  bool isFile = false;
  bool isDirectory = false;
  bool isSymlink = false;  // the path itself is a symbolic link (size etc. are its target's)
};

using Bytes = std::vector<std::uint8_t>;

Expected<bool> exists(const FsScope& scope, const std::string& path);
Status mkdir(const FsScope& scope, const std::string& path, bool recursive);
// Entries are not followed: a link is reported as isSymlink only.
Expected<std::vector<DirEntry>> read_dir(const FsScope& scope, const std::string& path);
Expected<Bytes> read_file(const FsScope& scope, const std::string& path);
// The file's bytes; the shell decodes them as UTF-8.
Expected<std::string> read_text_file(const FsScope& scope, const std::string& path);
// Removes the entry itself (a link, not its target). A folder needs
// `recursive` unless it is empty.
Status remove(const FsScope& scope, const std::string& path, bool recursive);
// Replaces an existing target file.
Status rename(const FsScope& scope, const std::string& from, const std::string& to);
Expected<FileStat> stat(const FsScope& scope, const std::string& path);
Status write_file(const FsScope& scope, const std::string& path, std::string_view bytes, bool append);
inline Status write_text_file(const FsScope& scope, const std::string& path, std::string_view text,
                              bool append) {
  return write_file(scope, path, text, append);
}

// The size and CRC-32 (the ZIP format's: reflected polynomial 0xEDB88320)
// of a file's bytes, read with the same checks and texts as read_file: an
// archive writer names them in an entry's header before the bytes follow,
// without the bytes ever crossing to the page.
struct FileCrc {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};
Expected<FileCrc> crc32_file(const FsScope& scope, const std::string& path);
// The running CRC-32 over more bytes (start from 0).
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t n);

// One piece of an append: bytes given by the caller, or (`file`) the whole
// content of the file at `from`, which must still be `size` bytes long (a
// file that changed since the caller took its size and CRC would no longer
// match what it wrote about it) and still have that CRC when `crc` is set.
struct AppendPart {
  bool file = false;
  std::string bytes;
  std::string from;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> crc;
};
// Adds the parts, in order, to the end of the target (created 0600 when
// missing), synced unless `sync` is false (a file written in many appends
// syncs with its last). Every path is checked before anything is written;
// a failure names the file it met and takes back what the call appended
// (what earlier calls appended stays: the caller removes a file it could
// not finish).
Status append_parts(const FsScope& scope, const std::string& path, const std::vector<AppendPart>& parts, bool sync);

// Writes out everything of the file system that holds the folder at
// `path` (syncfs): one sync for many files written unsynced.
Status sync_fs(const FsScope& scope, const std::string& path);

// A file opened for the page to read, handed over whole: the descriptor
// (owned; closed by the destructor unless released) and the file's size.
class OpenedFile {
 public:
  OpenedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OpenedFile(OpenedFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  OpenedFile& operator=(OpenedFile&&) = delete;
  OpenedFile(const OpenedFile&) = delete;
  ~OpenedFile();
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
  std::uint64_t size_;
};
// The same checks and texts as read_file; the bytes are read by the caller.
Expected<OpenedFile> open_read(const FsScope& scope, const std::string& path);

// A whole-file write whose bytes arrive another way (the engine saves them):
// stage_write checks the path as write_file does and names a staging file
// beside the target; once the bytes are in it, commit_staged syncs it and
// renames it over the target (or, with `append`, adds its bytes to the end
// of the target and removes it). discard_staged removes what a failed or
// abandoned write left. Staging files of processes that have ended (a
// kill) are removed from a folder the first time this process stages a
// write there.
struct StagedWrite {
  fs::path target;  // canonical, inside the scope
  fs::path staged;  // beside the target
};
Expected<StagedWrite> stage_write(const FsScope& scope, const std::string& path);
// Refuses when the path no longer leads to the same target; the staging
// file is removed on every failure.
// `sync` false leaves an appended piece unsynced (the caller syncs the file
// with its last piece), and a new file unsynced (the caller syncs the file
// system with sync_fs before anything names it); a file that replaces
// another is always synced before its rename.
Status commit_staged(const FsScope& scope, const std::string& path, const StagedWrite& w, bool append,
                     bool sync = true);
void discard_staged(const StagedWrite& w);
// True for a name this process or another one used as a staging file.
bool is_staging_name(std::string_view name);

// Removes from a data directory the staging files that processes which have
// ended left behind (writes cut by a kill), which would otherwise stay until
// a later write into the same folder: the host's staging files of any
// process that no longer runs, anywhere below it but `trash`; the page's
// own ("canvases/*.json.tmp", "plugin-data/*.json.tmp",
// "plugin-data/<id>/files/*.tmp") older than `started_ms` (epoch ms; they
// carry no process id, and nothing this run writes is older than its
// start); the thumbnail maker's ("<name>.tmp<pid>" in images/thumbs and
// cache) of processes that no longer run. "data.json.tmp" stays: the
// page's load falls back on it when data.json is missing or damaged, and
// its first write replaces it. No link is followed. Answers the number of
// files removed.
std::size_t sweep_dead_staging(const fs::path& data_dir, std::int64_t started_ms);
// When this process started (epoch ms).
std::int64_t process_started_ms();

}  // namespace orvelle::page_fs
