// The page's file operations (the `fs` member of the page API). Every path
// must be absolute; it is made canonical and checked against the scope
// before anything is touched (both ends of a rename). Whole-file writes are
// durable: written, flushed to disk (fsync) and closed before they answer;
// a rename also flushes the folders involved. New folders are created with
// mode 0700 and new files with 0600: the data directory holds service keys.
// Failures answer clear texts.
#pragma once

#include <cstdint>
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

}  // namespace orvelle::page_fs
