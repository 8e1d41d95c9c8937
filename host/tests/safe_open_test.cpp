/*
 * Checks that opening a path refuses links, parent steps and entries of the wrong kind, and keeps
 * doing so while the tree changes underneath. Parameterised tests run the same cases through two
 * ways of walking a path: a table of entry kinds with their error codes, and a swap made between
 * the scope check and the open. A last test runs real reads against a thread that keeps exchanging
 * an entry for a link. In each, "inside" marks content that may be read and "secret" content that
 * must not be.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "orvelle/fs_scope.hpp"
#include "orvelle/page_fs.hpp"
#include "orvelle/safe_open.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

using safe_open::kNotRegular;
using safe_open::open_no_links;
using safe_open::Walk;
using safe_open::Want;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Stops at end of file and also on a read error, so a failed read shows up as short or empty text
// in the comparison.
std::string content(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A bound Unix socket at `p` (the descriptor stays open for the test).
int make_socket(const fs::path& p) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `snprintf` cuts a path that does not fit and still ends it with a zero, so `sun_path` cannot
  // overflow.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    // The caller's ASSERT_GE on the descriptor turns this into a failed test.
    return -1;
  }
  return s;
}

class SafeOpenTest : public ::testing::TestWithParam<Walk> {
 protected:
  // The same file names exist on both sides, so a link that was followed would find a readable
  // file and not just fail with ENOENT. "inside" and "secret" are both six bytes long, so the
  // content tells them apart and the size does not.
  void SetUp() override {
    // Short: a socket's path must fit in 108 bytes.
    data = tmp.path() / "d";
    outside = tmp.path() / "o";
    fs::create_directories(data / "sub");
    fs::create_directories(outside / "sub");
    write_text(data / "sub" / "a.json", "inside");
    write_text(outside / "a.json", "secret");
    write_text(outside / "sub" / "a.json", "secret");
  }
  TempDir tmp;
  fs::path data, outside;
};

// The expected codes separate the reasons: ELOOP for a link anywhere in the path, even one that
// stays inside; EINVAL for a path refused by its form, that is, relative or with dot steps;
// kNotRegular for an existing entry that is no regular file. A pipe can be inspected but not read.
TEST_P(SafeOpenTest, WhatEachKindOfEntryAnswers) {
  ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0600), 0);
  const int sock = make_socket(data / "sock");
  ASSERT_GE(sock, 0);
  fs::create_symlink(outside / "a.json", data / "last-link");
  fs::create_symlink(data / "sub" / "a.json", data / "inner-link");
  fs::create_directory_symlink(outside / "sub", data / "dir-link");
  fs::create_directory_symlink(data / "sub", data / "inner-dir-link");

  struct Case {
    const char* name;
    fs::path path;
    Want want;
    int err;  // 0: opens
  };
  const Case cases[] = {
      {"a regular file", data / "sub" / "a.json", Want::ReadFile, 0},
      {"a named pipe (never opened for reading)", data / "pipe", Want::ReadFile, kNotRegular},
      {"a socket", data / "sock", Want::ReadFile, kNotRegular},
      {"a device", "/dev/null", Want::ReadFile, kNotRegular},
      {"a folder read as a file", data / "sub", Want::ReadFile, kNotRegular},
      {"the root read as a file", "/", Want::ReadFile, kNotRegular},
      {"a missing file", data / "sub" / "none.json", Want::ReadFile, ENOENT},
      {"a link as the last component", data / "last-link", Want::ReadFile, ELOOP},
      {"a link inside as the last component", data / "inner-link", Want::ReadFile, ELOOP},
      {"a link to a folder in the middle", data / "dir-link" / "a.json", Want::ReadFile, ELOOP},
      {"a link inside to a folder in the middle", data / "inner-dir-link" / "a.json", Want::ReadFile, ELOOP},
      {"a link to a folder listed", data / "dir-link", Want::ListDir, ELOOP},
      {"a folder listed", data / "sub", Want::ListDir, 0},
      {"a file listed", data / "sub" / "a.json", Want::ListDir, ENOTDIR},
      {"a pipe listed", data / "pipe", Want::ListDir, ENOTDIR},
      {"a link looked at", data / "last-link", Want::Inspect, ELOOP},
      {"a pipe looked at", data / "pipe", Want::Inspect, 0},
      {"a parent step", data / "sub" / ".." / "sub" / "a.json", Want::ReadFile, EINVAL},
      {"a parent step out", data / ".." / "o" / "a.json", Want::ReadFile, EINVAL},
      {"a dot step", data / "." / "sub" / "a.json", Want::ReadFile, EINVAL},
      {"a relative path", "d/sub/a.json", Want::ReadFile, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The descriptor must be valid exactly when `err` is 0, so a caller may test either one.
    safe_open::Opened o = open_no_links(c.path, c.want, GetParam());
    EXPECT_EQ(o.err, c.err) << safe_open::reason(o.err);
    EXPECT_EQ(static_cast<bool>(o.fd), c.err == 0);
    if (o.fd && c.want == Want::ReadFile) {
      // 6 is the length of "inside"; the one ReadFile row that opens is that file.
      EXPECT_EQ(o.size, 6);
      EXPECT_EQ(content(o.fd.get()), "inside");
    }
  }
  ::close(sock);
}

// Replays the race in fixed order: check, swap, open. The path passed the check as a real entry,
// so the refusal has to come from the open itself.
TEST_P(SafeOpenTest, AnEntrySwappedForALinkAfterTheCheckIsNotFollowed) {
  FsScope scope;
  ASSERT_TRUE(scope.allow_dir(data, true));
  struct Case {
    const char* name;
    fs::path checked;  // what the page asked for
    fs::path swapped;  // what another program replaces by a link to `to`
    fs::path to;
  };
  // The first row puts the link at the last component and the second in the middle of the path,
  // since a guard on the last component alone would miss the second.
  const Case cases[] = {
      {"the file itself", data / "sub" / "a.json", data / "sub" / "a.json", outside / "a.json"},
      {"the folder it is in", data / "sub" / "a.json", data / "sub", outside / "sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run before the rename: afterwards the scope would be looking at the link and not at the
    // entry the page asked for.
    auto checked = scope.check(c.checked);
    ASSERT_TRUE(checked) << checked.error();
    fs::rename(c.swapped, tmp.path() / "moved-away");
    fs::create_symlink(c.to, c.swapped);
    safe_open::Opened o = open_no_links(checked.value(), Want::ReadFile, GetParam());
    EXPECT_EQ(o.err, ELOOP);
    EXPECT_FALSE(o.fd);
    // Removes the link and not its target, then moves the real entry back. The next row needs both
    // the tree and the name "moved-away" free again.
    fs::remove(c.swapped);
    fs::rename(tmp.path() / "moved-away", c.swapped);
  }
  EXPECT_EQ(read_text(data / "sub" / "a.json"), "inside");
}

// GoogleTest accepts only letters, digits and underscores in these names, so the walks are spelled
// out instead of printed.
INSTANTIATE_TEST_SUITE_P(Walks, SafeOpenTest, ::testing::Values(Walk::Auto, Walk::Components),
                         [](const ::testing::TestParamInfo<Walk>& i) { return i.param == Walk::Auto ? "Openat2" : "Components"; });

// Another program swaps a file, and then a folder, of the data directory
// for a link to the same names outside, again and again, while the page's
// reads run: not one of them may answer what lies outside.
TEST(SafeOpenRace, ReadsDuringSwapsNeverReachOutside) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data", outside = tmp.path() / "outside";
  fs::create_directories(data / "sub");
  fs::create_directories(outside / "sub");
  write_text(data / "sub" / "a.json", "inside");
  write_text(outside / "sub" / "a.json", "secret");
  FsScope scope;
  ASSERT_TRUE(scope.allow_dir(data, true));

  for (const bool swap_folder : {false, true}) {
    SCOPED_TRACE(swap_folder ? "a folder swapped" : "a file swapped");
    const fs::path real = swap_folder ? data / "sub" : data / "sub" / "a.json";
    const fs::path link = tmp.path() / (swap_folder ? "folder-link" : "file-link");
    fs::create_symlink(swap_folder ? outside / "sub" : outside / "sub" / "a.json", link);
    std::atomic<bool> stop{false};
    // Each exchange is atomic: the path is always the real entry or the
    // link, never missing.
    auto exchange = [&] { return ::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0; };
    // Exchanges go in pairs, and `stop` is looked at between pairs, so the real entry is normally
    // back in place when the thread ends.
    std::thread swapper([&] {
      while (!stop.load()) {
        exchange();
        exchange();
      }
    });
    int inside = 0, outside_reads = 0;
    const std::string file = (data / "sub" / "a.json").string();
    for (int i = 0; i < 3000; ++i) {
      for (int path = 0; path < 3; ++path) {
        // A refused read leaves this empty and counts on neither side: being refused during a swap
        // is allowed, answering "secret" is not.
        std::string got;
        if (path == 0) {
          auto r = page_fs::read_text_file(scope, file);
          if (r) got = r.value();
        } else if (path == 1) {
          auto r = page_fs::read_file(scope, file);
          if (r) got.assign(r.value().begin(), r.value().end());
        } else {
          auto r = page_fs::open_read(scope, file);
          if (r) got = content(r.value().fd());
        }
        // Counted here and asserted after the join, so that no failure leaves the loop while the
        // thread is still running.
        if (got == "secret") ++outside_reads;
        if (got == "inside") ++inside;
      }
    }
    // Has to be set before the join, or the swapper would loop forever.
    stop = true;
    swapper.join();
    // If one exchange of a pair failed, the link is still in the real place; one more exchange
    // puts it right before the checks below.
    if (fs::is_symlink(real)) {
      ASSERT_TRUE(exchange());
    }
    EXPECT_EQ(outside_reads, 0);
    // The real entry is back in its place: the race ran against real reads.
    ASSERT_TRUE(fs::exists(data / "sub" / "a.json"));
    EXPECT_EQ(read_text(data / "sub" / "a.json"), "inside");
    // Without this the test would also pass if every read had been refused.
    EXPECT_GT(inside, 0);
  }
}

}  // namespace
}  // namespace orvelle
