/*
 * Turns a plugin file address into an open descriptor for reading, or into a failure with a
 * message. The address is split into an id and a file name, both held to a small ASCII alphabet,
 * and only then is a path built below the plugins folder. That path has to come through the scope
 * check unchanged before it is opened without following links.
 */
#include "orvelle/plugin_files.hpp"

#include "orvelle/safe_open.hpp"

namespace orvelle::plugin_files {

namespace fs = std::filesystem;

namespace {

bool plain_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The two dot names need their own test because plain_char accepts a dot. A slash does not pass,
// so an accepted name is a single path component.
bool plain_name(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max || s == "." || s == "..") return false;
  for (char c : s) {
    if (!plain_char(c)) return false;
  }
  return true;
}

// Stricter than a file name: ".x" or "-x" passes plain_name but not here.
bool plain_id(std::string_view s) {
  if (s.size() < 2 || !plain_name(s, 64)) return false;
  const char c = s.front();
  return c != '.' && c != '_' && c != '-';
}

}  // namespace

Expected<FileRef> decode_address(std::string_view address_path) {
  using R = Expected<FileRef>;
  if (!address_path.starts_with(kAddressPrefix)) return R::failure("不是插件文件地址");
  std::string_view rest = address_path.substr(kAddressPrefix.size());
  // Only the first slash splits: "abc/x/y" gives the id "abc" and the name "x/y", which plain_name
  // refuses.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return R::failure("插件文件地址不合法");
  const std::string_view id = rest.substr(0, slash);
  const std::string_view name = rest.substr(slash + 1);
  if (!plain_id(id) || !plain_name(name, 255)) return R::failure("插件文件地址不合法");
  return R::success(FileRef{std::string(id), std::string(name)});
}

Expected<page_fs::OpenedFile> open(const FsScope& scope, const fs::path& data_dir, std::string_view address_path) {
  using R = Expected<page_fs::OpenedFile>;
  auto ref = decode_address(address_path);
  if (!ref) return R::failure(ref.error());
  if (data_dir.empty() || !data_dir.is_absolute()) return R::failure("资料目录未就绪");
  // Made canonical before the id and name are added, so a link above the plugins folder does not
  // upset the comparison with want.
  auto base = canonical_path(data_dir / kPluginsFolder);
  if (!base) return R::failure(base.error());
  const fs::path want = base.value() / ref.value().id / ref.value().name;
  auto c = scope.check(want);
  if (!c) return R::failure(c.error());
  // The canonical path differs from the one asked for when a link stood
  // anywhere on the way below the plugins folder: refused even when it
  // leads somewhere inside.
  if (c.value() != want) return R::failure("插件文件不在插件目录里");
  safe_open::Opened o = safe_open::open_no_links(c.value(), safe_open::Want::ReadFile);
  if (!o.fd) return R::failure("无法读取插件文件（" + safe_open::reason(o.err) + "）");
  if (o.size < 0 || static_cast<std::uint64_t>(o.size) > kMaxFileBytes) return R::failure("插件文件过大");
  return R::success(page_fs::OpenedFile(o.fd.release(), static_cast<std::uint64_t>(o.size)));
}

const char* content_type(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace orvelle::plugin_files
