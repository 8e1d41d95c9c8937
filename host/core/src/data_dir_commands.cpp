// open_app_data_dir and open_data_subpath: show the data directory (or a
// folder inside it) in the desktop's file manager.
#include <system_error>

#include "fs_util.hpp"
#include "orvelle/command_bodies.hpp"
#include "orvelle/grants.hpp"
#include "orvelle/host_api.hpp"
#include "orvelle/utf8.hpp"

namespace orvelle {

namespace fs = std::filesystem;

namespace {

// open_folder hands back a text only when it fails, so a filled optional means refusal; otherwise
// answer goes back to the caller.
CommandResult open(HostApi& host, const fs::path& folder, std::string answer) {
  if (std::optional<std::string> err = host.open_folder(folder)) return CommandResult::failure(*err);
  return CommandResult::success(std::move(answer));
}

}  // namespace

CommandResult open_app_data_dir_body(HostApi& host, const NoArgs&) {
  std::string text = recorded_data_dir(host);
  std::error_code ec;
  // The recorded directory is used only if it is set, absolute and a folder right now; otherwise
  // the host's default takes its place.
  if (text.empty() || !fs::path(text).is_absolute() || !fs::is_directory(fs::path(text), ec)) {
    fs::path app = host.app_data_dir();
    if (app.empty()) return CommandResult::failure("无法确定应用数据目录");
    text = app.string();
  }
  auto c = canonical_path(fs::path(text));
  if (!c) return CommandResult::failure(c.error());
  // A recorded directory exists by now, so this matters for the default one, which canonical_path
  // accepts even before it has been made.
  if (Status made = detail::make_dirs(c.value()); !made) return CommandResult::failure(made.error());
  return open(host, c.value(), lossy_utf8(text));
}

CommandResult open_data_subpath_body(HostApi& host, const OpenDataSubpathArgs& args) {
  std::string base_text = recorded_data_dir(host);
  if (base_text.empty()) {
    fs::path app = host.app_data_dir();
    if (app.empty()) return CommandResult::failure("无法确定应用数据目录");
    base_text = app.string();
  }
  if (base_text.find('\0') != std::string::npos || args.rel.find('\0') != std::string::npos) {
    return CommandResult::failure(kNulRefusal);
  }
  std::error_code ec;
  fs::path base = fs::canonical(fs::path(base_text), ec);
  if (ec) return CommandResult::failure(ec.message());

  // Joining base with an absolute path would drop base, so "/notes" becomes "notes" first. An
  // empty rel opens base itself.
  std::string_view rel = args.rel;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  fs::path target = fs::canonical(base / fs::path(rel), ec);
  if (ec) return CommandResult::failure(ec.message());
  // Both sides are canonical, so ".." and links are already resolved: "../other" arrives here as a
  // sibling of base and is refused.
  if (!path_within(target, base)) return CommandResult::failure("路径不在资料目录内");
  if (!fs::is_directory(target, ec)) return CommandResult::failure("只能打开文件夹，不能打开文件");
  return open(host, target, lossy_utf8(target.string()));
}

}  // namespace orvelle
