#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "orvelle/plugin_files.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

using testing::TempDir;
using testing::write_text;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A data directory in the scope with one installed plugin, and around it
// everything an address might try to reach instead of its files.
class PluginFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.path() / "data";
    const fs::path outside = tmp.path() / "outside";
    const fs::path plugin = data / "plugins" / "p1";
    write_text(plugin / "main.js", "register()");
    write_text(plugin / "style.css", ".a{}");
    write_text(plugin / "sub" / "main.js", "nested()");
    write_text(data / "canvases" / "main.js", "board");
    write_text(data / "plugins" / "main.js", "top level");
    write_text(outside / "secret.js", "secret");
    write_text(outside / "p9" / "main.js", "elsewhere");
    fs::create_symlink(outside / "secret.js", plugin / "link.js");
    fs::create_symlink(plugin / "main.js", plugin / "alias.js");  // a link that stays inside
    fs::create_directory_symlink(outside / "p9", data / "plugins" / "p9");
    ASSERT_EQ(::mkfifo((plugin / "pipe.js").c_str(), 0600), 0);
    ASSERT_EQ(::truncate(write_big(plugin / "big.js").c_str(), plugin_files::kMaxFileBytes + 1), 0);
    ASSERT_TRUE(scope.allow_dir(data, true));
    ASSERT_TRUE(scope.allow_dir(outside, true));
  }
  static fs::path write_big(const fs::path& p) {
    write_text(p, "");
    return p;
  }
  TempDir tmp;
  fs::path data;
  FsScope scope;
};

TEST_F(PluginFilesTest, ServesOnlyRegularFilesDirectlyInAPluginFolder) {
  const struct {
    const char* address;
    const char* content;  // nullptr: refused
  } cases[] = {
      {"/_plugin/p1/main.js", "register()"},
      {"/_plugin/p1/style.css", ".a{}"},
      // Steps out of the folder, however they are written.
      {"/_plugin/../canvases/main.js", nullptr},
      {"/_plugin/p1/../main.js", nullptr},
      {"/_plugin/p1/..", nullptr},
      {"/_plugin/./main.js", nullptr},
      {"/_plugin/p1%2F..%2F..%2Fcanvases/main.js", nullptr},
      {"/_plugin/p1/..%2Fmain.js", nullptr},
      {"/_plugin/p1/%2E%2E", nullptr},
      // An absolute path in place of the names, or more or fewer names.
      {"/_plugin//etc/passwd", nullptr},
      {"/_plugin/p1//main.js", nullptr},
      {"/_plugin/p1/sub/main.js", nullptr},
      {"/_plugin/p1", nullptr},
      {"/_plugin/main.js", nullptr},
      // Another prefix or another folder of the data directory.
      {"/_file/p1/main.js", nullptr},
      {"/plugins/p1/main.js", nullptr},
      {"/_plugin/canvases/main.js", nullptr},
      // Links, out of the folder or not, a plugin folder that is a link.
      {"/_plugin/p1/link.js", nullptr},
      {"/_plugin/p1/alias.js", nullptr},
      {"/_plugin/p9/main.js", nullptr},
      // Not a regular file (a pipe must not block), too large, missing.
      {"/_plugin/p1/pipe.js", nullptr},
      {"/_plugin/p1/sub", nullptr},
      {"/_plugin/p1/big.js", nullptr},
      {"/_plugin/p1/gone.js", nullptr},
      {"/_plugin/p2/main.js", nullptr},
      // Names that are not plain.
      {"/_plugin/-p/main.js", nullptr},
      {"/_plugin/p1/ma in.js", nullptr},
      {"/_plugin/p1/main.js%00", nullptr},
  };
  for (const auto& c : cases) {
    auto opened = plugin_files::open(scope, data, c.address);
    if (c.content) {
      ASSERT_TRUE(opened) << c.address << ": " << opened.error();
      EXPECT_EQ(read_all(opened.value().fd()), c.content) << c.address;
      EXPECT_EQ(opened.value().size(), std::string(c.content).size()) << c.address;
    } else {
      EXPECT_FALSE(opened) << c.address;
    }
  }
}

// The engine takes a script or a style sheet only under its own content
// type (a sheet served as anything else is dropped, and its plugin left
// unstyled); other files are plain bytes.
TEST(PluginFileTypes, FollowTheFileNamesExtension) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"/_plugin/p1/main.js", "text/javascript; charset=utf-8"},
      {"/_plugin/p1/styles.css", "text/css; charset=utf-8"},
      {"/_plugin/p1/theme.min.css", "text/css; charset=utf-8"},
      {"/_plugin/p1/main.js.map", "application/octet-stream"},
      {"/_plugin/p1/styles.css.bak", "application/octet-stream"},
      {"/_plugin/p1/css", "application/octet-stream"},
      {"/_plugin/p1/manifest.json", "application/octet-stream"},
      {"/_plugin/p1/icon.png", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_STREQ(plugin_files::content_type(c.name), c.type) << c.name;
}

// The folder must be the page's: a data directory that was never granted,
// or none at all, serves nothing.
TEST_F(PluginFilesTest, RefusesADataDirectoryOutsideTheScope) {
  FsScope other;
  ASSERT_TRUE(other.allow_dir(tmp.path() / "outside", true));
  EXPECT_FALSE(plugin_files::open(other, data, "/_plugin/p1/main.js"));
  EXPECT_FALSE(plugin_files::open(scope, fs::path(), "/_plugin/p1/main.js"));
  EXPECT_FALSE(plugin_files::open(scope, fs::path("data"), "/_plugin/p1/main.js"));
}

}  // namespace
}  // namespace orvelle
