// The byte path's address decoding as requests reach the scheme, on a
// fixture tree with links into and out of the scope. Besides "no crash",
// each run checks what the decoding promises:
//   - a decoded path is absolute, holds no NUL byte and encodes back to an
//     address that decodes to the same path;
//   - a file the address opens lies inside the granted folder (the opened
//     descriptor's own path is read back from the system);
//   - a blob address passes only in the page's exact form, a staging name
//     only in the host's, an answer token only as 64 lower-case hex digits.
//
// Input: the first byte picks the check; the rest is the address path
// (after the origin) or the text checked. Addresses that start with "@" get
// the fixture's root, percent-encoded, in place of the "@".
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvelle/file_channel.hpp"
#include "orvelle/fs_scope.hpp"
#include "orvelle/page_fs.hpp"

namespace fs = std::filesystem;
using namespace orvelle;

namespace {

struct Fixture {
  fs::path root, scope_dir, outside;
  FsScope scope;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "orvelle-fuzz-address-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = fs::canonical(tmpl);
    scope_dir = root / "scope";
    outside = root / "outside";
    fs::create_directories(scope_dir / "sub");
    fs::create_directories(outside);
    touch(scope_dir / "file.txt");
    touch(scope_dir / "sub" / "a.png");
    touch(outside / "secret");
    fs::create_directory_symlink("../outside", scope_dir / "link-out");
    fs::create_symlink("../outside/secret", scope_dir / "link-file-out");
    fs::create_symlink("sub/a.png", scope_dir / "link-file-in");
    fs::create_directory_symlink("..", scope_dir / "up");
    if (!scope.allow_dir(scope_dir, true)) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static void touch(const fs::path& p) {
    FILE* f = std::fopen(p.c_str(), "w");
    if (!f) std::abort();
    std::fclose(f);
  }
};

void check_address(Fixture& fx, const std::string& address) {
  Expected<std::string> d = file_channel::decode_address_path(address);
  if (!d) return;
  const std::string& path = d.value();
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) std::abort();
  Expected<std::string> again = file_channel::decode_address_path(file_channel::encode_address_path(path));
  if (!again || again.value() != path) std::abort();

  Expected<page_fs::OpenedFile> opened = page_fs::open_read(fx.scope, path);
  if (!opened) return;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", opened.value().fd());
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) std::abort();
  if (!path_within(fs::path(std::string(buf, static_cast<size_t>(n))), fx.scope_dir)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  static const std::string kOrigin = "orvelle://app";
  if (size == 0) return 0;
  const std::uint8_t op = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (op % 3) {
    case 0: {
      if (!text.empty() && text.front() == '@') {
        // "@" + the rest: the fixture's root, encoded, then the rest.
        std::string root = file_channel::encode_address_path(fx.root.string()).substr(file_channel::kAddressPrefix.size());
        text = std::string(file_channel::kAddressPrefix) + root + text.substr(1);
      }
      check_address(fx, text);
      const std::string token = file_channel::answer_token(text);
      if (!token.empty() && (token.size() != 64 || token.find_first_not_of("0123456789abcdef") != std::string::npos)) {
        std::abort();
      }
      break;
    }
    case 1: {
      if (file_channel::is_page_blob_address(text, kOrigin)) {
        if (text.size() != 5 + kOrigin.size() + 1 + 36 || text.compare(0, 19, "blob:orvelle://app/") != 0) std::abort();
      }
      break;
    }
    default: {
      if (page_fs::is_staging_name(text) && (text.compare(0, 9, ".orvelle-") != 0 || text.find('/') != std::string::npos ||
                                             text.find('\0') != std::string::npos)) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
