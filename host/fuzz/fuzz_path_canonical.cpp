// Path canonicalisation and the scope check as page paths reach them, on a
// fixture tree with links into and out of the scope, dangling links and
// loops. Besides "no crash", each run checks what the checks promise:
//   - a canonical path is absolute and holds no ".", ".." or empty names;
//   - for a path that exists, it is the system's own resolution (realpath);
//   - a path the scope lets through lies inside the granted folder;
//   - the read-only page operations never reach outside the scope, and never
//     block (the fixture holds a named pipe);
//   - what the opener opens for a checked path lies inside the granted
//     folder (the descriptor's own path is read back from the system).
//
// Input: the first byte picks the page operation; the rest is a path below
// the fixture's root (the bytes are appended to it).
#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvelle/fs_scope.hpp"
#include "orvelle/page_fs.hpp"
#include "orvelle/safe_open.hpp"

namespace fs = std::filesystem;
using namespace orvelle;

namespace {

struct Fixture {
  fs::path root, scope_dir, outside;
  FsScope scope;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "orvelle-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = fs::canonical(tmpl);
    scope_dir = root / "scope";
    outside = root / "outside";
    fs::create_directories(scope_dir / "sub" / "deep");
    fs::create_directories(outside / "dir");
    touch(scope_dir / "file.txt");
    touch(scope_dir / "sub" / "a.json");
    touch(outside / "secret");
    fs::create_directory_symlink("sub", scope_dir / "link-in");
    fs::create_directory_symlink("../outside", scope_dir / "link-out");
    fs::create_symlink("../outside/secret", scope_dir / "link-file-out");
    fs::create_symlink("sub/a.json", scope_dir / "link-file-in");
    fs::create_symlink("../outside/missing", scope_dir / "dangling-out");
    fs::create_symlink("sub/missing", scope_dir / "dangling-in");
    fs::create_symlink("loop-b", scope_dir / "loop-a");
    fs::create_symlink("loop-a", scope_dir / "loop-b");
    fs::create_directory_symlink(".", scope_dir / "self");
    fs::create_directory_symlink("..", scope_dir / "up");
    fs::create_directory_symlink(scope_dir / "sub", outside / "link-back");
    fs::create_symlink("/", scope_dir / "to-root");
    if (::mkfifo((scope_dir / "pipe").c_str(), 0600) != 0) std::abort();
    if (::mkfifo((scope_dir / "sub" / "pipe.json").c_str(), 0600) != 0) std::abort();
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

void check_canonical_form(const fs::path& c) {
  if (!c.is_absolute()) std::abort();
  bool first = true;
  for (const fs::path& part : c) {
    if (first) {  // the root
      first = false;
      continue;
    }
    if (part.empty() || part == "." || part == "..") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  if (size == 0) return 0;
  const std::uint8_t op = data[0];
  const std::string tail(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = fx.root.string() + "/" + tail;
  const fs::path p(text);

  const bool nul = text.find('\0') != std::string::npos;
  Expected<fs::path> c = canonical_path(p);
  if (c && nul) std::abort();  // the system would act on the part before the NUL
  if (c) {
    check_canonical_form(c.value());
    // Where the whole path exists, the system agrees.
    {
      char buf[PATH_MAX];
      if (::realpath(text.c_str(), buf) && fs::path(buf) != c.value()) std::abort();
    }
  }
  Expected<fs::path> e = canonical_entry_path(p);
  if (e) check_canonical_form(e.value());

  Expected<fs::path> checked = fx.scope.check(p);
  if (checked) {
    if (!path_within(checked.value(), fx.scope_dir)) std::abort();
    if (!c || c.value() != checked.value()) std::abort();
  }
  Expected<fs::path> entry = fx.scope.check_entry(p);
  if (entry && !path_within(entry.value(), fx.scope_dir)) std::abort();

  // The opener, on what the check let through.
  if (checked) {
    const auto want = op % 3 == 0 ? safe_open::Want::ReadFile : op % 3 == 1 ? safe_open::Want::ListDir : safe_open::Want::Inspect;
    safe_open::Opened o = safe_open::open_no_links(checked.value(), want, (op & 8) ? safe_open::Walk::Components : safe_open::Walk::Auto);
    if (o.fd) {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", o.fd.get());
      char buf[PATH_MAX];
      const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
      if (n <= 0 || !path_within(fs::path(std::string(buf, static_cast<size_t>(n))), fx.scope_dir)) std::abort();
    }
  }

  // One read-only page operation: it answers, and only from inside.
  switch (op % 4) {
    case 0: {
      Expected<bool> r = page_fs::exists(fx.scope, text);
      if (r && !checked) std::abort();
      break;
    }
    case 1: {
      Expected<page_fs::FileStat> r = page_fs::stat(fx.scope, text);
      if (r && !checked) std::abort();
      break;
    }
    case 2: {
      Expected<std::string> r = page_fs::read_text_file(fx.scope, text);
      if (r && (!checked || !r.value().empty())) std::abort();  // every fixture file is empty
      break;
    }
    default: {
      Expected<std::vector<page_fs::DirEntry>> r = page_fs::read_dir(fx.scope, text);
      if (r && !checked) std::abort();
      break;
    }
  }
  return 0;
}
