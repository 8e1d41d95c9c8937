// Small POSIX file helpers shared by the core's file code (internal).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "orvelle/expected.hpp"

namespace orvelle::detail {

namespace fs = std::filesystem;

// The system's text for an errno value.
std::string errno_text(int err);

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

// The whole content of a regular file.
Expected<std::string> read_file_bytes(const fs::path& file);

// Copies one regular file's bytes to a new file (0600), synced. Neither end
// is followed when it is a link.
Status copy_file_synced(const fs::path& from, const fs::path& to);

// Leading and trailing white space removed.
std::string trim(std::string_view s);

}  // namespace orvelle::detail
