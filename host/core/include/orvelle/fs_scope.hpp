// The page's file-system scope: the folders and files the page may touch.
// It starts empty and only widens (grant commands and restore_grants); it is
// never narrowed while the process runs. Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "orvelle/expected.hpp"

namespace orvelle {

namespace fs = std::filesystem;

// The refusal of every path that holds a NUL byte.
inline constexpr const char* kNulRefusal = "路径不能包含空字符";
// Refusals of a name over 255 bytes and of a path over 4,095 bytes.
inline constexpr const char* kNameTooLong = "文件名过长";
inline constexpr const char* kPathTooLong = "路径过长";

// Makes an absolute path canonical: "." and ".." steps removed and symbolic
// links resolved. For a path that does not exist (yet), the deepest existing
// ancestor is resolved and the rest appended, so no ".." remains. Relative
// paths are refused.
Expected<fs::path> canonical_path(const fs::path& p);

// Like canonical_path, but a symbolic link in the last component is not
// followed: the folder part is made canonical and the last name appended.
// This is the path of the entry itself (to remove or rename a link, or to
// ask whether it is one). A path whose last component is "." or ".." is
// treated as canonical_path does.
Expected<fs::path> canonical_entry_path(const fs::path& p);

// True when `inner` equals `outer` or lies below it (component-wise; both
// canonical).
bool path_within(const fs::path& inner, const fs::path& outer);

class FsScope {
 public:
  // Allows a folder: with `recursive`, everything below it; otherwise the
  // folder and its direct entries.
  Status allow_dir(const fs::path& dir, bool recursive);
  // Allows one file (or one path that does not exist yet).
  Status allow_file(const fs::path& file);

  // The canonical path when it lies in the scope, else an error text that
  // contains "不在允许的范围内". Links are followed (also in the last name).
  Expected<fs::path> check(const fs::path& p) const;
  // The same for the entry itself (see canonical_entry_path).
  Expected<fs::path> check_entry(const fs::path& p) const;

  // True when a canonical path is covered.
  bool allows(const fs::path& canonical) const;

 private:
  struct Entry {
    fs::path path;
    enum Kind { File, Dir, DirRecursive } kind;
  };
  Status add(const fs::path& p, Entry::Kind kind);
  Expected<fs::path> verdict(const fs::path& original, Expected<fs::path> canon) const;

  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace orvelle
