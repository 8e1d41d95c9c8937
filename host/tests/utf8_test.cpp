#include <gtest/gtest.h>

#include "orvelle/command_bodies.hpp"
#include "orvelle/page_fs.hpp"
#include "orvelle/utf8.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

TEST(LossyUtf8, ReplacesOnlyInvalidSequences) {
  EXPECT_EQ(lossy_utf8("资料/images"), "资料/images");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(lossy_utf8("\xe8\xb5"), "\uFFFD\uFFFD");       // cut sequence
  EXPECT_EQ(lossy_utf8("\xc0\xaf"), "\uFFFD\uFFFD");       // overlong
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(lossy_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// A file name that is not UTF-8 must not break the answer: it is shown with
// replacement characters, in listings, errors and opened-folder answers.
TEST(LossyUtf8, PathsThatAreNotUtf8ComeBackAsValidText) {
  testing::TempDir tmp;
  testing::FakeHost host(tmp.path());
  const fs::path data = host.default_data_dir();
  const std::string odd = "bad\xff" "name";
  fs::create_directories(data / odd);
  ASSERT_TRUE(host.fs_scope().allow_dir(data, true));

  auto entries = page_fs::read_dir(host.fs_scope(), data.string());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries.value().size(), 1u);
  EXPECT_EQ(entries.value()[0].name, "bad\uFFFDname");
  EXPECT_NO_THROW((void)json(entries.value()[0].name).dump());

  auto err = page_fs::read_text_file(host.fs_scope(), (data / odd).string());
  ASSERT_FALSE(err);
  EXPECT_NO_THROW((void)json(err.error()).dump());

  testing::write_text(host.config_dir() / "data-dir.txt", data.string());
  auto opened = open_data_subpath_body(host, OpenDataSubpathArgs{odd});
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(host.opened_folders.at(0), data / odd);  // the real path is opened
  EXPECT_NO_THROW((void)opened.value.dump());
}

}  // namespace
}  // namespace orvelle
