/*
 * Checks path grants against a real directory tree instead of made-up strings, because links and
 * ".." only have meaning on disk. Each test starts with a scope that grants nothing, widens it
 * with folder or file grants, then asks about paths inside, outside and across links. A granted
 * path comes back in resolved form, so the tests compare the returned value as well as success.
 * The last test covers the component comparison on its own, without touching the disk.
 */
#include <gtest/gtest.h>

#include <thread>

#include "orvelle/fs_scope.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

using testing::TempDir;
using testing::write_text;

class FsScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    granted = tmp.path() / "granted";
    outside = tmp.path() / "outside";
    fs::create_directories(granted / "sub");
    fs::create_directories(outside);
    write_text(granted / "a.txt", "a");
    write_text(outside / "secret.txt", "s");
  }
  // True for any error, but an error with other wording also fails the test, so a path refused for
  // an unexpected reason does not pass unnoticed. EXPECT is used because gtest's ASSERT macros
  // cannot return from a function that yields a value.
  bool refused(const fs::path& p) {
    auto r = scope.check(p);
    if (r) return false;
    EXPECT_NE(r.error().find("不在允许的范围内"), std::string::npos) << r.error();
    return true;
  }
  TempDir tmp;
  fs::path granted, outside;
  FsScope scope;
};

TEST_F(FsScopeTest, StartsEmpty) {
  EXPECT_TRUE(refused(granted / "a.txt"));
  EXPECT_TRUE(refused("/"));
}

TEST_F(FsScopeTest, RecursiveFolderCoversEverythingBelowButNotItsNeighbours) {
  ASSERT_TRUE(scope.allow_dir(granted, true));
  // Equality with the unresolved path holds only while the temporary directory's own path contains
  // no links.
  EXPECT_EQ(scope.check(granted).value(), granted);
  // Neither "deep" nor "new.json" exists: a path about to be created must still resolve and be
  // granted.
  EXPECT_EQ(scope.check(granted / "sub" / "deep" / "new.json").value(), granted / "sub" / "deep" / "new.json");
  EXPECT_TRUE(refused(tmp.path() / "granted2" / "x"));  // a name that only starts like the grant
  EXPECT_TRUE(refused(tmp.path()));
  EXPECT_TRUE(refused(outside / "secret.txt"));
}

TEST_F(FsScopeTest, FlatFolderAndSingleFile) {
  // Without the recursive flag the grant reaches direct children only, so a.txt passes and
  // sub/b.txt does not.
  ASSERT_TRUE(scope.allow_dir(granted, false));
  ASSERT_TRUE(scope.allow_file(outside / "secret.txt"));
  EXPECT_TRUE(scope.check(granted / "a.txt"));
  EXPECT_TRUE(refused(granted / "sub" / "b.txt"));
  EXPECT_TRUE(scope.check(outside / "secret.txt"));
  EXPECT_TRUE(refused(outside / "other.txt"));
}

TEST_F(FsScopeTest, RelativePathsAreRefused) {
  ASSERT_TRUE(scope.allow_dir(granted, true));
  EXPECT_TRUE(refused("granted/a.txt"));
  EXPECT_TRUE(refused(""));
  EXPECT_FALSE(scope.allow_dir("relative/dir", true));
}

TEST_F(FsScopeTest, ParentStepsAreResolvedBeforeTheCheck) {
  ASSERT_TRUE(scope.allow_dir(granted, true));
  // As text this path begins with the granted folder; only resolving ".." shows that it ends in
  // outside.
  EXPECT_TRUE(refused(granted / ".." / "outside" / "secret.txt"));
  EXPECT_TRUE(refused(granted / "sub" / ".." / ".." / "outside"));
  // Parent steps below a folder that does not exist yet.
  EXPECT_TRUE(refused(granted / "new" / ".." / ".." / "outside" / "x"));
  // Step by step: sub/./.. returns to granted, new/x/.. leaves granted/new, and y.txt is added to
  // that.
  auto inside = scope.check(granted / "sub" / "." / ".." / "new" / "x" / ".." / "y.txt");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside.value(), granted / "new" / "y.txt");
  EXPECT_EQ(inside.value().string().find(".."), std::string::npos);
}

TEST_F(FsScopeTest, LinksAreFollowedWhereverTheyPoint) {
  fs::create_directory_symlink(outside, granted / "to-outside");
  fs::create_symlink(outside / "secret.txt", granted / "secret-link");
  fs::create_symlink(outside / "missing.txt", granted / "dangling");
  fs::create_directory_symlink(granted / "sub", outside / "to-granted");
  ASSERT_TRUE(scope.allow_dir(granted, true));

  EXPECT_TRUE(refused(granted / "to-outside" / "secret.txt"));
  // The last name does not exist, yet the link above it must still be followed.
  EXPECT_TRUE(refused(granted / "to-outside" / "new-file"));
  EXPECT_TRUE(refused(granted / "secret-link"));
  EXPECT_TRUE(refused(granted / "dangling"));  // writing it would create a file outside
  // A link elsewhere that leads in is judged by where it leads.
  EXPECT_EQ(scope.check(outside / "to-granted" / "n.txt").value(), granted / "sub" / "n.txt");
  // ".." after a link climbs from the link's target, as the system does.
  EXPECT_EQ(scope.check(outside / "to-granted" / ".." / "a.txt").value(), granted / "a.txt");
}

TEST_F(FsScopeTest, EntryCheckDoesNotFollowTheLastLink) {
  fs::create_symlink(outside / "secret.txt", granted / "secret-link");
  ASSERT_TRUE(scope.allow_dir(granted, true));
  EXPECT_TRUE(refused(granted / "secret-link"));
  auto entry = scope.check_entry(granted / "secret-link");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry.value(), granted / "secret-link");
  // Only the last component is exempt from following; the ".." before it is still resolved, which
  // leads outside.
  EXPECT_FALSE(scope.check_entry(granted / ".." / "outside" / "secret.txt"));
  // Appending "" adds a trailing slash, which the answer drops.
  EXPECT_EQ(scope.check_entry(granted / "sub" / "").value(), granted / "sub");
}

TEST_F(FsScopeTest, LinkLoopsAnswerAnErrorInsteadOfHanging) {
  fs::create_symlink(granted / "loop-b", granted / "loop-a");
  fs::create_symlink(granted / "loop-a", granted / "loop-b");
  // The whole folder is granted, so the failures below come from the loop and not from a lacking
  // grant.
  ASSERT_TRUE(scope.allow_dir(granted, true));
  auto r = canonical_path(granted / "loop-a" / "x");
  EXPECT_FALSE(r);
  EXPECT_FALSE(scope.check(granted / "loop-a"));
}

TEST_F(FsScopeTest, GrantsThroughALinkCoverTheTarget) {
  fs::create_directory_symlink(granted, tmp.path() / "alias");
  ASSERT_TRUE(scope.allow_dir(tmp.path() / "alias", true));
  EXPECT_EQ(scope.check(granted / "a.txt").value(), granted / "a.txt");
  EXPECT_EQ(scope.check(tmp.path() / "alias" / "a.txt").value(), granted / "a.txt");
}

TEST_F(FsScopeTest, WideningWhileCheckingFromOtherThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        (void)scope.allow_file(granted / ("f" + std::to_string(t) + "_" + std::to_string(i)));
        (void)scope.check(granted / "a.txt");
      }
    });
  }
  // Joining first makes all 200 grants complete before the checks below; f3_49 is the last one of
  // the last thread.
  for (auto& th : threads) th.join();
  EXPECT_TRUE(scope.check(granted / "f3_49"));
  // Grants for sibling files must not spill over to a.txt, however the calls interleave.
  EXPECT_TRUE(refused(granted / "a.txt"));
}

TEST(PathWithin, ComponentWise) {
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  // "/a/b" is a text prefix of "/a/bc", but the components "b" and "bc" differ.
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
  EXPECT_TRUE(path_within("/anything", "/"));
}

}  // namespace
}  // namespace orvelle
