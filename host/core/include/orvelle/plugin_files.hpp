// The files of the installed folder plugins, served to the main page from
// its own scheme at kAddressPrefix + "<plugin id>/<file name>" so that the
// engine itself fetches a plugin's script and checks it against the
// digest of the installed list (a script element's integrity) while it
// loads it: the bytes never pass through the page, which neither reads nor
// digests them.
//
// A script element cannot send the file channel's key, so this address is
// safe without one: it names only a file directly inside one plugin folder
// of the data directory's `plugins` folder, by two plain names (no "/", no
// "..", no percent-encoding), and that file must be a regular file of a
// sane size lying exactly there with no link on the way, inside the page's
// scope. Anything else is refused with no content. Which origin may ask,
// and with which method, the shell checks (the main page's origin, GET).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "orvelle/expected.hpp"
#include "orvelle/fs_scope.hpp"
#include "orvelle/page_fs.hpp"

namespace orvelle::plugin_files {

// The path prefix of a plugin file's address on the page's own origin.
inline constexpr std::string_view kAddressPrefix = "/_plugin/";
// The data directory's folder of installed plugins.
inline constexpr const char* kPluginsFolder = "plugins";
// Larger files are refused: a plugin's script or style sheet is far smaller.
inline constexpr std::uint64_t kMaxFileBytes = 64ULL << 20;

struct FileRef {
  std::string id;
  std::string name;
};

// The plugin id and file name of an address path (as the page sent it).
// Refused: another prefix, anything but exactly two names, a name that is
// not plain (an id: a letter or digit, then 1-63 of letters, digits, ".",
// "_", "-"; a file name: 1-255 of those, never "." or "..").
Expected<FileRef> decode_address(std::string_view address_path);

// Opens the file an address path names in `data_dir`'s plugins folder for
// reading: the checks above, the path made canonical, inside the scope and
// still exactly <plugins>/<id>/<name> (a link anywhere refused), a regular
// file (a pipe, device or folder refused without blocking) of at most
// kMaxFileBytes.
Expected<page_fs::OpenedFile> open(const FsScope& scope, const std::filesystem::path& data_dir,
                                   std::string_view address_path);

// The content type the file is served with (its charset UTF-8 for text).
const char* content_type(std::string_view name);

}  // namespace orvelle::plugin_files
