// Every command and page file operation that takes a path, against the forms
// that try to reach past the granted data directory: each one is refused with
// a text, and nothing outside the data directory changes. Forms that only
// look like escapes (encoded or look-alike dots and slashes, bytes that are
// not UTF-8) stay plain names inside it.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "orvelle/command_bodies.hpp"
#include "orvelle/file_channel.hpp"
#include "orvelle/grants.hpp"
#include "orvelle/page_fs.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

using testing::FakeHost;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A path form: `rel` below the data directory (or, when `absolute`, the whole
// path); "{O}" stands for the folder outside, "{R}" for the temporary root.
struct Escape {
  const char* label;
  std::string rel;
  bool absolute;
  std::string text;  // what every following page operation's refusal holds ("": any text)
  // The last name is a link that stays inside: operations on the entry
  // itself (remove, rename) may act on the link, never on its target.
  bool entry_may_act = false;
};
void PrintTo(const Escape& e, std::ostream* os) { *os << e.label; }

const std::string kOut = "不在允许的范围内";
// A 1 × 1 PNG.
const unsigned char kTinyPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const std::string kLoop = "符号链接层数过多";
const std::string kNul = "路径不能包含空字符";
const std::string kNameTooLong = "文件名过长";
const std::string kPathTooLong = "路径过长";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const Escape kEscapes[] = {
    {"parent step in the middle", "/sub/../../../outside/secret.txt", false, kOut},
    {"parent step at the end", "/..", false, kOut},
    {"parent steps at the start", "/../../{O}/secret.txt", true, kOut},
    {"parent steps below a missing folder", "/new/x/../../../../outside/new.txt", false, kOut},
    {"many parent steps", repeat("/..", 64) + "{O}", false, kOut},
    {"absolute path outside", "{O}/secret.txt", true, kOut},
    {"a system file", "/etc/passwd", true, kOut},
    {"the root", "/", true, kOut},
    {"through a folder link out", "/link-dir-out/secret.txt", false, kOut},
    {"a new file through a folder link out", "/link-dir-out/new.txt", false, kOut},
    {"a file link out", "/link-file-out", false, kOut, true},
    {"a dangling link out", "/dangling-out", false, kOut, true},
    {"a link to the parent", "/up/outside-of-data.txt", false, kOut},
    {"through a link loop", "/loop-a/x", false, kLoop},
    {"a link loop itself", "/loop-a", false, kLoop, true},
    {"doubled separators", "//..//..//..//outside//secret.txt", false, kOut},
    {"a doubled leading separator", "//{O}/secret.txt", true, kOut},
    {"a trailing separator outside", "{O}/", true, kOut},
    {"a trailing separator on a folder link out", "/link-dir-out/", false, kOut, true},
    {"a NUL byte before parent steps", std::string("/sub\0/../../../outside/secret.txt", 33), false, kNul},
    {"a NUL byte after an inside name", std::string("/sub/in.txt\0../../../{O}/secret.txt", 35), false, kNul},
    {"an over-long name", "/" + std::string(256, 'a'), false, kNameTooLong},
    {"an over-long path", repeat("/" + std::string(200, 'b'), 30), false, kPathTooLong},
};

// A fresh data directory with links in and out and a folder outside, for
// each call: what one call changes inside cannot help or hide the next.
struct World {
  World() {
    root = tmp.path();
    data = host.default_data_dir();
    outside = root / "outside";
    if (!grant_dir_body(host, GrantDirArgs{data.string(), true}).ok) std::abort();
    // The data directory came from a dialog too: what lies inside may be
    // granted by grant_paths, so a refusal there is the path's own.
    note_dialog_paths(host, {data});
    picked = root / "picked";
    fs::create_directories(picked);
    note_picked_dir(host, picked);

    write_text(outside / "secret.txt", "secret");
    fs::create_directories(outside / "dir");
    write_text(data / "sub" / "in.txt", "in");
    write_text(data / "victim.txt", "victim");
    fs::create_directory_symlink(outside, data / "link-dir-out");
    fs::create_symlink(outside / "secret.txt", data / "link-file-out");
    fs::create_symlink(outside / "missing.txt", data / "dangling-out");
    fs::create_symlink(data / "loop-b", data / "loop-a");
    fs::create_symlink(data / "loop-a", data / "loop-b");
    fs::create_directory_symlink("..", data / "up");
  }

  std::string expand(std::string s) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{O}", outside.string()}, {"{R}", root.string()}}) {
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
  }

  // Everything under the root except the data directory: type, bytes, link
  // target (the configuration folder included).
  std::map<std::string, std::string> outside_state() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      if (path_within(p, data)) {
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      std::string what;
      if (it->is_symlink()) what = "link:" + fs::read_symlink(p).string();
      else if (it->is_directory()) what = "dir";
      else what = "file:" + read_text(p);
      out[p.string()] = what;
    }
    return out;
  }

  TempDir tmp;
  FakeHost host{tmp.path()};
  fs::path root, data, outside, picked;
};

class PathEscape : public ::testing::TestWithParam<Escape> {};

struct Op {
  const char* name;
  bool on_entry;      // acts on the entry itself (a last link is not followed)
  bool page_fs;       // one of the page's file operations (the scope's texts)
  bool relative_form;  // takes the path as written below the data directory
  // The error text, or nullopt when the call went ahead.
  std::function<std::optional<std::string>(World& w, const std::string& path)> run;
};

template <class T>
std::optional<std::string> error_of(const Expected<T>& e) {
  return e ? std::nullopt : std::optional<std::string>(e.error());
}
std::optional<std::string> error_of(const CommandResult& r) {
  return r.ok ? std::nullopt : std::optional<std::string>(r.error);
}

const std::vector<Op>& operations() {
  static const std::vector<Op> ops = {
      {"exists", false, true, false, [](World& w, auto& p) { return error_of(page_fs::exists(w.host.fs_scope(), p)); }},
      {"stat", false, true, false, [](World& w, auto& p) { return error_of(page_fs::stat(w.host.fs_scope(), p)); }},
      {"readFile", false, true, false, [](World& w, auto& p) { return error_of(page_fs::read_file(w.host.fs_scope(), p)); }},
      {"readTextFile", false, true, false,
       [](World& w, auto& p) { return error_of(page_fs::read_text_file(w.host.fs_scope(), p)); }},
      {"readDir", false, true, false, [](World& w, auto& p) { return error_of(page_fs::read_dir(w.host.fs_scope(), p)); }},
      {"mkdir", false, true, false, [](World& w, auto& p) { return error_of(page_fs::mkdir(w.host.fs_scope(), p, true)); }},
      {"writeFile", false, true, false,
       [](World& w, auto& p) { return error_of(page_fs::write_file(w.host.fs_scope(), p, "pwned", false)); }},
      {"writeTextFile append", false, true, false,
       [](World& w, auto& p) { return error_of(page_fs::write_text_file(w.host.fs_scope(), p, "pwned", true)); }},
      {"rename onto", true, true, false,
       [](World& w, auto& p) { return error_of(page_fs::rename(w.host.fs_scope(), (w.data / "victim.txt").string(), p)); }},
      {"rename from", true, true, false,
       [](World& w, auto& p) { return error_of(page_fs::rename(w.host.fs_scope(), p, (w.data / "moved").string())); }},
      {"remove", true, true, false, [](World& w, auto& p) { return error_of(page_fs::remove(w.host.fs_scope(), p, true)); }},
      // The byte path: a read by file address (encoded as the page does,
      // decoded as the scheme does) and a write staged for the engine.
      {"read by file address", false, true, false,
       [](World& w, auto& p) -> std::optional<std::string> {
         auto decoded = file_channel::decode_address_path(file_channel::encode_address_path(p));
         if (!decoded) return decoded.error();
         return error_of(page_fs::open_read(w.host.fs_scope(), decoded.value()));
       }},
      {"staged write", false, true, false,
       [](World& w, auto& p) -> std::optional<std::string> {
         auto staged = page_fs::stage_write(w.host.fs_scope(), p);
         if (!staged) return staged.error();
         write_text(staged.value().staged, "pwned");
         return error_of(page_fs::commit_staged(w.host.fs_scope(), p, staged.value(), false));
       }},
      {"staged append", false, true, false,
       [](World& w, auto& p) -> std::optional<std::string> {
         auto staged = page_fs::stage_write(w.host.fs_scope(), p);
         if (!staged) return staged.error();
         write_text(staged.value().staged, "pwned");
         return error_of(page_fs::commit_staged(w.host.fs_scope(), p, staged.value(), true));
       }},
      {"grant_dir", false, false, false,
       [](World& w, auto& p) { return error_of(grant_dir_body(w.host, GrantDirArgs{p, false})); }},
      {"grant_paths", false, false, false,
       [](World& w, auto& p) -> std::optional<std::string> {
         CommandResult r = grant_paths_body(w.host, GrantPathsArgs{{p}});
         if (!r.ok) return r.error;
         if (!r.value.empty()) return std::nullopt;
         return "not granted";
       }},
      {"open_data_subpath", false, false, true,
       [](World& w, auto& rel) { return error_of(open_data_subpath_body(w.host, OpenDataSubpathArgs{rel})); }},
      {"copy_tree from", false, false, false,
       [](World& w, auto& p) { return error_of(copy_tree_body(w.host, CopyTreeArgs{p, (w.picked / "copy").string()})); }},
      {"copy_tree to", false, false, false,
       [](World& w, auto& p) { return error_of(copy_tree_body(w.host, CopyTreeArgs{w.data.string(), p})); }},
      // img_thumbs reads only the page's scope and writes only into the
      // data directory's thumbnail folders.
      {"img_thumbs src", false, false, false,
       [](World& w, auto& p) {
         return error_of(img_thumbs_body(w.host, ImgThumbsArgs{p, {{(w.data / "images" / "thumbs" / "t").string(), 64}}}));
       }},
      {"img_thumbs base", false, false, false,
       [](World& w, auto& p) {
         const fs::path src = w.data / "images" / "pic.png";
         write_text(src, std::string(reinterpret_cast<const char*>(kTinyPng), sizeof kTinyPng));
         return error_of(img_thumbs_body(w.host, ImgThumbsArgs{src.string(), {{p, 64}}}));
       }},
  };
  return ops;
}

TEST_P(PathEscape, EveryPathTakingCallRefusesAndNothingOutsideChanges) {
  const Escape& e = GetParam();
  for (const Op& op : operations()) {
    SCOPED_TRACE(op.name);
    // open_data_subpath takes its path below the data directory: an
    // absolute form is joined under it by design.
    if (op.relative_form && e.absolute) continue;
    World w;
    const std::string path = op.relative_form ? w.expand(e.rel) : e.absolute ? w.expand(e.rel) : w.data.string() + w.expand(e.rel);
    const auto before = w.outside_state();
    std::optional<std::string> error = op.run(w, path);
    if (op.on_entry && e.entry_may_act) {
      // Acting on the link inside is fine; its target is checked below.
    } else {
      ASSERT_TRUE(error.has_value()) << "not refused";
      EXPECT_FALSE(error->empty());
      EXPECT_EQ(lossy_utf8(*error), *error);  // the page can show it
      if (op.page_fs && !e.text.empty()) {
        EXPECT_NE(error->find(e.text), std::string::npos) << *error;
      }
    }
    EXPECT_EQ(w.outside_state(), before);
    EXPECT_TRUE(w.host.opened_folders.empty());
    EXPECT_FALSE(w.host.fs_scope().check(w.outside / "secret.txt"));
    EXPECT_FALSE(w.host.fs_scope().check(w.outside / "dir" / "x"));
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, PathEscape, ::testing::ValuesIn(kEscapes));

// Encoded and look-alike dots and slashes, and bytes that are not UTF-8, are
// names like any other: they land inside, under exactly that name.
TEST(PathLookAlikes, StayPlainNamesInside) {
  World w;
  const FsScope& scope = w.host.fs_scope();
  const std::string names[] = {
      "%2e%2e%2f%2e%2e%2foutside",
      "..%2f..%2foutside",
      "\u2024\u2024\u2215outside",            // one dot leaders, division slash
      "\uFF0E\uFF0E\uFF0Foutside",            // full-width full stops and solidus
      "\u2025\u2044outside\u29F8secret.txt",  // two dot leader, fraction slash, big solidus
      "\xff\xfe\xc0\xae\xc0\xaf",             // not UTF-8, overlong dots and slash
  };
  const auto before = w.outside_state();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string p = (w.data / name).string();
    ASSERT_TRUE(page_fs::write_text_file(scope, p, "x", false));
    EXPECT_EQ(read_text(w.data / name), "x");
    ASSERT_TRUE(page_fs::mkdir(scope, p + ".d", true));
    EXPECT_TRUE(fs::is_directory(w.data / (name + ".d")));
    auto missing = page_fs::read_text_file(scope, p + ".missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(lossy_utf8(missing.error()), missing.error());
    ASSERT_TRUE(page_fs::remove(scope, p, false));
  }
  EXPECT_EQ(w.outside_state(), before);
}

}  // namespace
}  // namespace orvelle
