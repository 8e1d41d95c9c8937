// Folder and file grants: what the page may have added to its file-system
// scope, and the files of the configuration folder that remember it.
//
// The page cannot widen its scope to arbitrary places. `grant_dir` accepts
// only a folder the user picked in one of the host's folder dialogs, the
// recorded data directory, the default data directory (documents/Orvelle),
// or a folder inside one of those. `grant_paths` accepts only paths that the
// host's open dialogs returned or that file-grants.json already holds (or
// that lie inside such a folder). The
// configuration folder, the home folder and the root (and every folder that
// holds one of them) are never granted.
//
// The shell calls:
//   - note_dialog_paths(paths) with every answer of an open dialog (files or
//     folders), on any thread;
//   - note_picked_dir(path) in addition for every folder a folder dialog
//     returned (remembered across runs in picked-dirs.json);
//   - allow_saved_file(path) for the answer of a save dialog;
//   - restore_grants(host) once during setup.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace orvelle {

class HostApi;

inline constexpr const char* kDataDirFile = "data-dir.txt";
inline constexpr const char* kFileGrantsFile = "file-grants.json";
inline constexpr const char* kPickedDirsFile = "picked-dirs.json";
inline constexpr const char* kDefaultDataDirName = "Orvelle";
// In the data directory: the file a running program holds locked.
inline constexpr const char* kDataDirInUseFile = ".orvelle-in-use";

// Canonical paths that the host's open dialogs returned in this run.
// Thread-safe.
class DialogLedger {
 public:
  void add(const std::filesystem::path& canonical);
  // True when `canonical` is one of the noted paths, or lies inside a noted
  // path that is a folder.
  bool covers(const std::filesystem::path& canonical) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> paths_;
};

void note_dialog_paths(HostApi& host, const std::vector<std::filesystem::path>& paths);
void note_picked_dir(HostApi& host, const std::filesystem::path& dir);

// Allows the one file a save dialog answered, so that the page can write
// it. Refused (false) inside the configuration folder: the page must never
// write the host's own records, whatever the dialog was pointed at.
// Also allows the one name beside it, "<file>.orvelle-part": a file written
// in pieces is written there and renamed over the chosen one once whole.
bool allow_saved_file(HostApi& host, const std::filesystem::path& file);
inline constexpr const char* kSavedWorkSuffix = ".orvelle-part";

// Setup step: allows again what file-grants.json holds (existing absolute
// paths only; folders recursively). Never fails; the file is not rewritten.
void restore_grants(HostApi& host);

// The recorded data directory (the trimmed content of data-dir.txt, as the
// page named it), or empty.
std::string recorded_data_dir(HostApi& host);

// The folders that `grant_dir` accepts (with everything inside them), made
// canonical: picked folders, the recorded and the default data directory.
std::vector<std::filesystem::path> grantable_roots(HostApi& host);

// Empty when a canonical folder may be granted recursively, else the
// refusal text (root, home, the configuration folder or a folder holding
// one of them; or outside every grantable root).
std::string grant_dir_refusal(HostApi& host, const std::filesystem::path& canonical);

}  // namespace orvelle
