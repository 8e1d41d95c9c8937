#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvelle/command_bodies.hpp"
#include "orvelle/dispatcher.hpp"
#include "orvelle/grants.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

using testing::Answers;
using testing::FakeHost;
using testing::QueueExecutor;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The data directory is granted (as at every start); the target is a folder
// the user picked in the host's folder dialog.
class CopyTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = host.default_data_dir();
    write_text(src / "data.json", "{\"v\":1}");
    write_text(src / "canvases" / "ws_1.json", "{}");
    write_text(src / "images" / "canvas" / "ab.png", "png");
    write_text(src / "trash" / "old.json", "t");
    write_text(src / "images" / "trash" / "x.png", "t");
    write_text(src / "canvases" / "trash", "a file of that name is skipped too");
    ASSERT_TRUE(grant_dir_body(host, GrantDirArgs{src.string(), true}).ok);
    fs::create_directories(target_parent);
    note_picked_dir(host, target_parent);
  }
  CommandResult copy(const fs::path& from, const fs::path& to) {
    return copy_tree_body(host, CopyTreeArgs{from.string(), to.string()});
  }

  TempDir tmp;
  FakeHost host{tmp.path()};
  fs::path src;
  fs::path target_parent = tmp.path() / "disk2";
  fs::path dst = target_parent / "Orvelle";
};

TEST_F(CopyTreeTest, CopiesFilesSkippingTrashAndLinksAndCountsThem) {
  fs::create_directories(tmp.path() / "outside");
  write_text(tmp.path() / "outside" / "secret.txt", "s");
  fs::create_directory_symlink(tmp.path() / "outside", src / "linked-dir");
  fs::create_symlink(tmp.path() / "outside" / "secret.txt", src / "linked-file");

  auto r = copy(src, dst);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, 3);
  EXPECT_EQ(read_text(dst / "data.json"), "{\"v\":1}");
  EXPECT_EQ(read_text(dst / "images" / "canvas" / "ab.png"), "png");
  EXPECT_TRUE(fs::exists(dst / "canvases" / "ws_1.json"));
  EXPECT_FALSE(fs::exists(dst / "trash"));
  EXPECT_FALSE(fs::exists(dst / "images" / "trash"));
  EXPECT_FALSE(fs::exists(dst / "canvases" / "trash"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "linked-dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "linked-file")));
  EXPECT_EQ(testing::mode_of(dst / "data.json"), 0600u);
  EXPECT_EQ(read_text(src / "data.json"), "{\"v\":1}");  // the source stays
}

TEST_F(CopyTreeTest, AnExistingEmptyFolderIsFineAFullOneIsNot) {
  fs::create_directories(dst);
  EXPECT_TRUE(copy(src, dst).ok);
  auto again = copy(src, dst);
  EXPECT_EQ(again.error, "目标目录不是空目录");
}

// What a kill in the middle of a copy leaves: the target's mark, naming the
// source and every folder and file the copy made, and part of the files. A
// new copy removes exactly those and copies everything; whatever else is
// there, or all of it when the mark does not say what it wrote, stays until
// the user agrees to empty the target (clearTarget).
TEST_F(CopyTreeTest, AnUnfinishedCopyIsRemovedAndNothingElseWithoutTheUsersWord) {
  const std::string mark_name = ".orvelle-copy-unfinished";
  const std::string ours = "orvelle-copy 2\nsource " + src.string() + "\nd canvases\nf canvases/ws_gone.json\nf data.json\nf cut-off";
  struct Case {
    const char* name;
    std::string mark;  // empty: no mark
    bool user_file;    // a file of the user's own beside the copy
    bool clear;        // the user agreed to have the target emptied
    std::string refusal;  // empty: the copy goes ahead
  };
  const std::string unknown = std::string(kUnfinishedCopyRefusal) + "，无法确定哪些文件是它写入的";
  const Case cases[] = {
      {"our mark alone (a last line cut by the kill)", ours, false, false, ""},
      {"our mark and the user's file", ours, true, false, std::string(kUnfinishedCopyRefusal) + "，还有 1 项不是它写入的：notes.txt"},
      {"an older program's mark (only the source)", src.string(), false, false, unknown},
      {"a mark from another source", "orvelle-copy 2\nsource /elsewhere\nf data.json\n", false, false, unknown},
      {"a mark naming a place outside", "orvelle-copy 2\nsource " + src.string() + "\nf ../notes.txt\n", false, false, unknown},
      {"a mark naming an absolute path", "orvelle-copy 2\nsource " + src.string() + "\nf /tmp/x\n", false, false, unknown},
      {"a mark with an unreadable line", "orvelle-copy 2\nsource " + src.string() + "\nrm -rf\nf data.json\n", false, false, unknown},
      {"the user agreed to empty it", src.string(), true, true, ""},
      {"no mark: a folder in use", "", false, false, "目标目录不是空目录"},
      {"no mark, even when the user agreed", "", true, true, "目标目录不是空目录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dst);
    write_text(dst / "data.json", "{\"v\":0}");
    write_text(dst / "canvases" / "ws_gone.json", "{}");
    if (c.user_file) write_text(dst / "notes.txt", "mine");
    if (!c.mark.empty()) write_text(dst / mark_name, c.mark);
    auto r = copy_tree_body(host, CopyTreeArgs{src.string(), dst.string(), c.clear});
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value, 3);
      EXPECT_EQ(read_text(dst / "data.json"), "{\"v\":1}");
      EXPECT_FALSE(fs::exists(dst / "canvases" / "ws_gone.json"));
      EXPECT_FALSE(fs::exists(dst / mark_name));
      EXPECT_FALSE(fs::exists(dst / "notes.txt"));
      continue;
    }
    EXPECT_EQ(r.error, c.refusal);
    EXPECT_EQ(fs::exists(dst / "notes.txt"), c.user_file);
    if (c.user_file) {
      EXPECT_EQ(read_text(dst / "notes.txt"), "mine");
    }
    const bool removed_its_own = c.refusal.find("不是它写入的") != std::string::npos;
    // Only a mark that says what it wrote has that removed, before asking.
    EXPECT_EQ(fs::exists(dst / "data.json"), !removed_its_own);
    EXPECT_EQ(fs::exists(dst / "canvases"), !removed_its_own);
    EXPECT_EQ(fs::exists(dst / mark_name), !c.mark.empty());
  }
  EXPECT_TRUE(fs::exists(tmp.path() / "disk2"));

  // a finished copy carries no mark, so copying onto it again is refused
  fs::remove_all(dst);
  ASSERT_TRUE(copy(src, dst).ok);
  EXPECT_FALSE(fs::exists(dst / mark_name));
  EXPECT_EQ(copy(src, dst).error, "目标目录不是空目录");
}

// What a mark lists is removed only where it lies: not through a folder of
// the target that was replaced by a link, and a listed folder that holds
// something else stays.
TEST_F(CopyTreeTest, RemovingAnUnfinishedCopyFollowsNoLink) {
  fs::create_directories(tmp.path() / "elsewhere");
  write_text(tmp.path() / "elsewhere" / "ws_1.json", "someone's");
  fs::create_directories(dst);
  fs::create_directory_symlink(tmp.path() / "elsewhere", dst / "canvases");
  write_text(dst / "images" / "mine.png", "mine");
  write_text(dst / ".orvelle-copy-unfinished",
             "orvelle-copy 2\nsource " + src.string() + "\nd canvases\nf canvases/ws_1.json\nd images\nf images/a.png\n");
  auto r = copy(src, dst);
  EXPECT_EQ(r.error, std::string(kUnfinishedCopyRefusal) + "，还有 2 项不是它写入的：canvases、images");
  EXPECT_EQ(read_text(tmp.path() / "elsewhere" / "ws_1.json"), "someone's");
  EXPECT_EQ(read_text(dst / "images" / "mine.png"), "mine");
}

// A named pipe, socket or device in the data directory is no file to copy:
// it is skipped instead of blocking the copy.
TEST_F(CopyTreeTest, SpecialFilesAreSkippedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((src / "canvases" / "ws_pipe.json").c_str(), 0600), 0);
  auto r = copy(src, dst);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, 3);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "canvases" / "ws_pipe.json")));
}

TEST_F(CopyTreeTest, RefusesAMissingSource) {
  EXPECT_EQ(copy(src / "nothing", dst).error, "源目录不存在");
  EXPECT_EQ(copy(src / "data.json", dst).error, "源目录不存在");
  EXPECT_EQ(copy_tree_body(host, CopyTreeArgs{"relative", dst.string()}).error, "源目录不存在");
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(CopyTreeTest, RefusesATargetInsideTheSourceHoweverItIsWritten) {
  fs::create_directory_symlink(src / "images", target_parent / "into-src");
  for (const fs::path& t : {src, src / "copy", src / ".." / src.filename() / "x",
                            target_parent / "into-src" / "copy", target_parent / "into-src"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(copy(src, t).error, "目标不能放在源目录里面");
  }
  EXPECT_FALSE(fs::exists(src / "copy"));
  EXPECT_FALSE(fs::exists(src / "x"));
}

TEST_F(CopyTreeTest, SourceMustBeInTheScopeAndTargetGrantable) {
  fs::create_directories(tmp.path() / "someone" / ".ssh");
  write_text(tmp.path() / "someone" / ".ssh" / "id", "key");
  auto r = copy(tmp.path() / "someone", dst);
  EXPECT_NE(r.error.find("不在允许的范围内"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(dst));

  auto t = copy(src, tmp.path() / "not-picked" / "Orvelle");
  EXPECT_NE(t.error.find("只能授权"), std::string::npos) << t.error;
  EXPECT_FALSE(fs::exists(tmp.path() / "not-picked"));
}

TEST_F(CopyTreeTest, AFailedCopyLeavesNothingBehindSoItCanBeRetried) {
  // The target's path is longer than the source's: a file deep enough in
  // the source exceeds the system's path limit in the target.
  fs::path deep = src;
  while (deep.string().size() < 3900) deep /= std::string(200, 'd');
  write_text(deep / "f.txt", "x");
  fs::path long_dst = target_parent / std::string(200, 'L');

  auto r = copy(src, long_dst);
  ASSERT_FALSE(r.ok);
  EXPECT_FALSE(fs::exists(long_dst));

  fs::create_directories(dst);  // an existing empty target is emptied again, not removed
  fs::path long_existing = target_parent / std::string(200, 'E');
  fs::create_directories(long_existing);
  ASSERT_FALSE(copy(src, long_existing).ok);
  EXPECT_TRUE(fs::is_directory(long_existing));
  EXPECT_TRUE(fs::is_empty(long_existing));

  fs::remove_all(src / std::string(200, 'd'));
  auto retry = copy(src, long_existing);
  EXPECT_TRUE(retry.ok) << retry.error;
}

TEST_F(CopyTreeTest, RunsOnTheBlockingPoolThroughTheDispatcher) {
  QueueExecutor exec;
  Dispatcher d(host, exec);
  Answers answers;
  d.handle("copy_tree", json{{"src", src.string()}, {"dst", dst.string()}}, answers.responder());
  EXPECT_TRUE(answers.results.empty());
  ASSERT_EQ(exec.tasks.size(), 1u);
  EXPECT_TRUE(exec.tasks.front().second);
  exec.run_all();
  ASSERT_EQ(answers.results.size(), 1u);
  EXPECT_EQ(answers.results[0].value, 3);
}

}  // namespace
}  // namespace orvelle
