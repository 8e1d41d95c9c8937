/*
 * Exercises the page's file operations on a real temporary directory, checking both the returned
 * value or error and what is then on disk. The fixture grants one folder, `data`, through an
 * FsScope and keeps a sibling, `outside`, with a secret file that must stay unread and unchanged.
 * Operations take that scope and a path string, so a test can aim the same call at either side,
 * directly, by parent steps or through a link. Later tests add pipes, a folder swapped after its
 * check, checksums, multi-part appends and a simulated full disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "orvelle/page_fs.hpp"
#include "orvelle/safe_open.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

class PageFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.path() / "data";
    outside = tmp.path() / "outside";
    fs::create_directories(data);
    fs::create_directories(outside);
    write_text(outside / "secret.txt", "secret");
    // Only `data` is granted. Because `outside` is its sibling and really exists,
    // data/../outside/secret.txt names a readable file, so a refusal is due to the scope and not
    // to a missing path. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(scope.allow_dir(data, true));
  }
  std::string p(const fs::path& x) { return x.string(); }
  // Looks for the scope's own wording inside the text, so an unrelated failure, such as a missing
  // file, does not count as a refusal.
  static void expect_refused(const std::string& error) {
    EXPECT_NE(error.find("不在允许的范围内"), std::string::npos) << error;
  }
  TempDir tmp;
  fs::path data, outside;
  FsScope scope;
};

TEST_F(PageFsTest, WriteReadAppendRoundTrip) {
  const fs::path f = data / "data.json";
  ASSERT_TRUE(page_fs::write_text_file(scope, p(f), "{\"v\":1}", false));
  EXPECT_EQ(page_fs::read_text_file(scope, p(f)).value(), "{\"v\":1}");
  ASSERT_TRUE(page_fs::write_text_file(scope, p(f), "\nline", true));
  EXPECT_EQ(page_fs::read_text_file(scope, p(f)).value(), "{\"v\":1}\nline");
  ASSERT_TRUE(page_fs::write_text_file(scope, p(f), "short", false));
  EXPECT_EQ(read_text(f), "short");  // truncated, not overlaid

  // The explicit length of 7 keeps the NUL and the two bytes after it; 0xff also makes the content
  // invalid as UTF-8, so it goes through the byte calls instead of the text ones.
  std::string binary("\x89PNG\0\xff\x01", 7);
  ASSERT_TRUE(page_fs::write_file(scope, p(data / "a.png"), binary, false));
  auto bytes = page_fs::read_file(scope, p(data / "a.png"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes.value().begin(), bytes.value().end()), binary);
}

TEST_F(PageFsTest, NewFilesAre0600AndNewFoldersAre0700) {
  ASSERT_TRUE(page_fs::mkdir(scope, p(data / "images" / "canvas"), true));
  // The folder made on the way must be as private as the last one, not just the one that was
  // named.
  EXPECT_EQ(mode_of(data / "images"), 0700u);
  EXPECT_EQ(mode_of(data / "images" / "canvas"), 0700u);
  ASSERT_TRUE(page_fs::write_text_file(scope, p(data / "keys.json"), "{}", false));
  EXPECT_EQ(mode_of(data / "keys.json"), 0600u);
}

TEST_F(PageFsTest, MkdirWithoutRecursiveNeedsTheParent) {
  EXPECT_FALSE(page_fs::mkdir(scope, p(data / "a" / "b"), false));
  EXPECT_TRUE(page_fs::mkdir(scope, p(data / "a"), false));
  EXPECT_FALSE(page_fs::mkdir(scope, p(data / "a"), false));  // exists already
  EXPECT_TRUE(page_fs::mkdir(scope, p(data / "a"), true));   // fine when recursive
  write_text(data / "file", "x");
  // Recursive mode accepts an existing folder but not a plain file under that name.
  EXPECT_FALSE(page_fs::mkdir(scope, p(data / "file"), true));
}

TEST_F(PageFsTest, EveryOperationRefusesPathsOutsideTheScope) {
  const std::string out = p(outside / "secret.txt");
  // This path begins with the text of the granted folder, so a bare prefix comparison would let it
  // through; the parent step has to be resolved first. The relative path in the loop is refused as
  // well, since it names no place in the scope.
  const std::string climbing = p(data / ".." / "outside" / "secret.txt");
  for (const std::string& path : {out, climbing, std::string("relative/data.json")}) {
    SCOPED_TRACE(path);
    expect_refused(page_fs::exists(scope, path).error());
    expect_refused(page_fs::read_text_file(scope, path).error());
    expect_refused(page_fs::read_file(scope, path).error());
    expect_refused(page_fs::stat(scope, path).error());
    expect_refused(page_fs::write_text_file(scope, path, "x", false).error());
    expect_refused(page_fs::remove(scope, path, false).error());
    expect_refused(page_fs::mkdir(scope, path + "-dir", true).error());
    expect_refused(page_fs::read_dir(scope, p(outside)).error());
  }
  EXPECT_EQ(read_text(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside / "secret.txt-dir"));
}

TEST_F(PageFsTest, ALinkOutOfTheScopeCannotBeFollowed) {
  // Two shapes of escape: a link as the last name, and a link to a folder in the middle of a path
  // whose last name does not exist yet.
  fs::create_symlink(outside / "secret.txt", data / "link.txt");
  fs::create_directory_symlink(outside, data / "out-dir");
  expect_refused(page_fs::read_text_file(scope, p(data / "link.txt")).error());
  expect_refused(page_fs::write_text_file(scope, p(data / "link.txt"), "pwned", false).error());
  expect_refused(page_fs::write_text_file(scope, p(data / "out-dir" / "new.txt"), "x", false).error());
  expect_refused(page_fs::read_dir(scope, p(data / "out-dir")).error());
  EXPECT_EQ(read_text(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));

  // The link itself lies in the scope: it may be listed and removed, which
  // leaves its target alone.
  auto entries = page_fs::read_dir(scope, p(data));
  ASSERT_TRUE(entries);
  // A listing describes the link itself, so neither the file nor the folder flag is set, whatever
  // the link points to. stat on a link inside the scope reports differently, see
  // StatReportsSizeTimeAndKinds.
  for (const auto& e : entries.value()) {
    EXPECT_TRUE(e.isSymlink) << e.name;
    EXPECT_FALSE(e.isFile || e.isDirectory) << e.name;
  }
  ASSERT_TRUE(page_fs::remove(scope, p(data / "link.txt"), false));
  ASSERT_TRUE(page_fs::remove(scope, p(data / "out-dir"), true));
  EXPECT_EQ(read_text(outside / "secret.txt"), "secret");
}

TEST_F(PageFsTest, RemoveRecursiveNeverReachesThroughLinks) {
  fs::create_directories(data / "plugins" / "p1");
  write_text(data / "plugins" / "p1" / "main.js", "x");
  // The link sits two levels down, so the recursive walk meets it while emptying the tree and has
  // to unlink it rather than descend.
  fs::create_directory_symlink(outside, data / "plugins" / "p1" / "escape");
  EXPECT_FALSE(page_fs::remove(scope, p(data / "plugins"), false));  // not empty
  ASSERT_TRUE(page_fs::remove(scope, p(data / "plugins"), true));
  EXPECT_FALSE(fs::exists(data / "plugins"));
  EXPECT_EQ(read_text(outside / "secret.txt"), "secret");
  // Removing something that is already gone is an error, not a silent success.
  EXPECT_FALSE(page_fs::remove(scope, p(data / "plugins"), true));  // gone
}

TEST_F(PageFsTest, RenameReplacesTheTargetAndChecksBothEnds) {
  write_text(data / "data.json", "old");
  ASSERT_TRUE(page_fs::write_text_file(scope, p(data / "data.json.tmp"), "new", false));
  // Writing a temporary file and renaming it over the old one replaces the content in one step, so
  // an existing target must not make the rename fail.
  ASSERT_TRUE(page_fs::rename(scope, p(data / "data.json.tmp"), p(data / "data.json")));
  EXPECT_EQ(read_text(data / "data.json"), "new");
  EXPECT_FALSE(fs::exists(data / "data.json.tmp"));

  // One end is valid in each of these two calls, so each refusal shows that the other end is
  // checked on its own.
  expect_refused(page_fs::rename(scope, p(data / "data.json"), p(outside / "stolen.json")).error());
  expect_refused(page_fs::rename(scope, p(outside / "secret.txt"), p(data / "got.txt")).error());
  EXPECT_EQ(read_text(data / "data.json"), "new");
  EXPECT_EQ(read_text(outside / "secret.txt"), "secret");
  EXPECT_FALSE(page_fs::rename(scope, p(data / "missing"), p(data / "x")));
}

TEST_F(PageFsTest, StatReportsSizeTimeAndKinds) {
  write_text(data / "a.txt", "12345");
  fs::create_directories(data / "dir");
  fs::create_symlink(data / "a.txt", data / "alias.txt");
  // a known modification time: milliseconds since the epoch, the fraction of
  // a second kept
  const struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (data / "a.txt").c_str(), times, 0), 0);

  auto f = page_fs::stat(scope, p(data / "a.txt"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f.value().size, 5u);
  EXPECT_TRUE(f.value().isFile);
  EXPECT_FALSE(f.value().isDirectory || f.value().isSymlink);
  // 1,700,000,000 s gives 1,700,000,000,000 ms, and 123,456,789 ns adds 123 ms; the remaining
  // 456,789 ns are dropped.
  EXPECT_EQ(f.value().mtime, 1'700'000'000'123);

  auto d = page_fs::stat(scope, p(data / "dir"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d.value().isDirectory);

  // Here both flags are set: isSymlink comes from the entry itself, while isFile and the size of 5
  // come from the target.
  auto l = page_fs::stat(scope, p(data / "alias.txt"));
  ASSERT_TRUE(l);
  EXPECT_TRUE(l.value().isSymlink);
  EXPECT_TRUE(l.value().isFile);
  EXPECT_EQ(l.value().size, 5u);

  EXPECT_FALSE(page_fs::stat(scope, p(data / "missing")));
}

TEST_F(PageFsTest, ExistsAndReadDir) {
  write_text(data / "canvases" / "ws_1.json", "{}");
  fs::create_directories(data / "canvases" / "old");
  EXPECT_TRUE(page_fs::exists(scope, p(data / "canvases" / "ws_1.json")).value());
  EXPECT_FALSE(page_fs::exists(scope, p(data / "canvases" / "ws_2.json")).value());
  // A path below a plain file cannot exist. That must come back as a plain false, not as an error,
  // since value() is read directly.
  EXPECT_FALSE(page_fs::exists(scope, p(data / "canvases" / "ws_1.json" / "x")).value());

  auto entries = page_fs::read_dir(scope, p(data / "canvases"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries.value().size(), 2u);
  // Directory order is not fixed, so entries are told apart by name; with the count of 2 checked
  // above, any other name fails in the else branch.
  for (const auto& e : entries.value()) {
    if (e.name == "ws_1.json") {
      EXPECT_TRUE(e.isFile);
      // Size and age come with the listing.
      EXPECT_EQ(e.size, 2u);
      auto st = page_fs::stat(scope, p(data / "canvases" / "ws_1.json"));
      ASSERT_TRUE(st);
      EXPECT_EQ(e.mtime, st.value().mtime);
      EXPECT_GT(e.mtime, 0);
    } else {
      EXPECT_EQ(e.name, "old");
      EXPECT_TRUE(e.isDirectory);
    }
  }
  EXPECT_FALSE(page_fs::read_dir(scope, p(data / "missing")));
  EXPECT_FALSE(page_fs::read_text_file(scope, p(data / "canvases")));  // a folder is no file
}

// A named pipe (or a socket) where a file is expected would block a plain
// open until some other program came along: every read and append answers
// at once instead.
TEST_F(PageFsTest, NamedPipesAnswerAtOnceInsteadOfBlocking) {
  fs::create_directories(data / "canvases");
  const fs::path pipe = data / "canvases" / "ws_x.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto not_regular = [](const std::string& error) {
    EXPECT_NE(error.find("不是普通文件"), std::string::npos) << error;
  };
  not_regular(page_fs::read_text_file(scope, p(pipe)).error());
  not_regular(page_fs::read_file(scope, p(pipe)).error());
  not_regular(page_fs::open_read(scope, p(pipe)).error());
  // An append has to open what is already there, so it is refused like the reads. The whole write
  // at the end of this test succeeds because it replaces the pipe instead of opening it.
  not_regular(page_fs::write_text_file(scope, p(pipe), "line", true).error());
  // Looking at a pipe is no error: stat and the listing show it with neither the file nor the
  // folder flag, which is how a caller can tell that it is not readable as a file.
  auto st = page_fs::stat(scope, p(pipe));
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(st.value().isFile || st.value().isDirectory);
  EXPECT_TRUE(page_fs::exists(scope, p(pipe)).value());
  auto listed = page_fs::read_dir(scope, p(data / "canvases"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_FALSE(listed.value()[0].isFile || listed.value()[0].isDirectory || listed.value()[0].isSymlink);
  // A whole write puts a file in its place.
  ASSERT_TRUE(page_fs::write_text_file(scope, p(pipe), "{}", false));
  EXPECT_EQ(page_fs::read_text_file(scope, p(pipe)).value(), "{}");
}

// Listing, looking at and asking for a folder swapped for a link after the
// check: the link is not followed, as in reads.
TEST_F(PageFsTest, MetadataReadsFollowNoLinkPutInAfterTheCheck) {
  write_text(data / "sub" / "a.txt", "in");
  write_text(outside / "sub" / "other.txt", "out");
  // The path approved here is kept while the folder beneath it is swapped, which reproduces the
  // gap between a check and the open that relies on it.
  auto checked = scope.check(data / "sub");
  ASSERT_TRUE(checked);
  fs::rename(data / "sub", tmp.path() / "parked");
  fs::create_directory_symlink(outside / "sub", data / "sub");
  // The page's own calls check again and refuse the link out of the scope;
  // the opener refuses the path the first check made.
  expect_refused(page_fs::read_dir(scope, p(data / "sub")).error());
  // The link is met as the last name in the first call and as a folder on the way in the second.
  // other.txt does exist behind the link, so an opener that followed it would succeed and not
  // merely fail in another way.
  EXPECT_EQ(safe_open::open_no_links(checked.value(), safe_open::Want::ListDir).err, ELOOP);
  EXPECT_EQ(safe_open::open_no_links(checked.value() / "other.txt", safe_open::Want::Inspect).err, ELOOP);
}

TEST_F(PageFsTest, Crc32OfAFileIsTheZipChecksumOfItsBytes) {
  // The standard check value, and a file longer than one read piece.
  write_text(data / "check.txt", "123456789");
  auto c = page_fs::crc32_file(scope, p(data / "check.txt"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c.value().size, 9u);
  EXPECT_EQ(c.value().crc, 0xCBF43926u);
  std::string big(3 * 1048576 + 5, '\0');
  // Fills the buffer with a repeatable, varied pattern: the multiplier is 0x9E3779B1, so byte 0 is
  // 0x00, byte 1 is 0x9E and byte 2 is 0x3C. With uniform content, pieces read twice or out of
  // order could go unnoticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 24);
  write_text(data / "big.bin", big);
  auto b = page_fs::crc32_file(scope, p(data / "big.bin"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b.value().size, big.size());
  // crc32_update takes the previous result as its start value, so a split after 1000 bytes, and
  // below one after each byte, must give the same sum as the file read in pieces.
  EXPECT_EQ(b.value().crc, page_fs::crc32_update(page_fs::crc32_update(0, big.data(), 1000), big.data() + 1000, big.size() - 1000));
  std::uint32_t bytewise = 0;
  for (char ch : big) bytewise = page_fs::crc32_update(bytewise, &ch, 1);
  EXPECT_EQ(b.value().crc, bytewise);
  write_text(data / "empty", "");
  // With no bytes the start value 0 is returned unchanged.
  EXPECT_EQ(page_fs::crc32_file(scope, p(data / "empty")).value().crc, 0u);
  expect_refused(page_fs::crc32_file(scope, p(outside / "secret.txt")).error());
  fs::create_symlink(outside / "secret.txt", data / "link.txt");
  expect_refused(page_fs::crc32_file(scope, p(data / "link.txt")).error());
  EXPECT_FALSE(page_fs::crc32_file(scope, p(data / "missing")));
}

TEST_F(PageFsTest, AppendPartsAddsBytesAndWholeFilesInOrder) {
  write_text(data / "a.png", "AAAA");
  write_text(data / "b.png", "BBBBBB");
  const fs::path out = data / "out.zip";
  const auto bytes = [](std::string b) {
    page_fs::AppendPart x;
    x.bytes = std::move(b);
    return x;
  };
  // A file part states the size its source should have, and may state a CRC; without one only the
  // size can show that the source has changed.
  const auto file = [&](const fs::path& f, std::uint64_t size, std::optional<std::uint32_t> crc = std::nullopt) {
    page_fs::AppendPart x;
    x.file = true;
    x.from = f.string();
    x.size = size;
    x.crc = crc;
    return x;
  };
  const std::uint32_t crc_b = page_fs::crc32_file(scope, p(data / "b.png")).value().crc;
  // The first call starts the file and gives h1AAAA; the second appends h2, the six B bytes and
  // end, for 17 bytes in all. Only b.png carries a CRC, so both kinds of file part are covered.
  ASSERT_TRUE(page_fs::append_parts(scope, p(out), {bytes("h1"), file(data / "a.png", 4)}, false));
  ASSERT_TRUE(page_fs::append_parts(scope, p(out), {bytes("h2"), file(data / "b.png", 6, crc_b), bytes("end")}, true));
  EXPECT_EQ(read_text(out), "h1AAAAh2BBBBBBend");
  EXPECT_EQ(mode_of(out), 0600u);

  struct Case {
    const char* what;
    std::vector<page_fs::AppendPart> parts;
    const char* error;
  };
  const std::vector<Case> refused = {
      {"a source outside the scope", {bytes("x"), file(outside / "secret.txt", 6)}, "不在允许的范围内"},
      {"a missing source", {bytes("x"), file(data / "gone.png", 1)}, "无法读取文件"},
      {"a source of another size", {bytes("x"), file(data / "a.png", 5)}, "文件已改变"},
  };
  // A valid bytes part precedes the bad source in each case. If sources were checked only when
  // their turn came, that "x" would already be in the target. The size case claims 5 bytes for
  // a.png, which has 4.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Status s = page_fs::append_parts(scope, p(out), c.parts, true);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
    // refused before the first byte
    EXPECT_EQ(read_text(out), "h1AAAAh2BBBBBBend");
  }
  // A source whose bytes are no longer those its CRC names: refused, named,
  // and what the call had appended is taken back.
  Status changed = page_fs::append_parts(scope, p(out), {bytes("h3"), file(data / "b.png", 6, crc_b ^ 1)}, true);
  // The stated size of 6 is right and only the lowest bit of the CRC differs, so the size check
  // cannot catch this. The target must be back at its earlier 17 bytes, without h3 or any of
  // b.png.
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().find("b.png"), std::string::npos) << changed.error();
  EXPECT_EQ(read_text(out), "h1AAAAh2BBBBBBend");
  // The target must lie in the scope and not be a folder.
  expect_refused(page_fs::append_parts(scope, p(outside / "x.zip"), {bytes("x")}, true).error());
  EXPECT_FALSE(fs::exists(outside / "x.zip"));
  fs::create_directories(data / "dir");
  EXPECT_FALSE(page_fs::append_parts(scope, p(data / "dir"), {bytes("x")}, true));
  fs::create_symlink(outside / "secret.txt", data / "to-secret");
  // The link lies in the scope but its target does not; no particular text is expected, only a
  // failure and an untouched secret.
  EXPECT_FALSE(page_fs::append_parts(scope, p(data / "to-secret"), {bytes("x")}, true));
  EXPECT_EQ(read_text(outside / "secret.txt"), "secret");
}

// While it lives, no file of this process may grow past `limit` bytes: a
// write that crosses it is cut short and the next one fails, as on a full
// disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // By default SIGXFSZ ends the process. Ignoring it makes the write fail with EFBIG instead, so
    // it has to be ignored before the limit is lowered.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Starts from the old values so that only the soft limit changes; lowering the hard limit too
    // would keep an unprivileged process from raising it again.
    rlimit lim = old_;
    lim.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the steps in reverse: the limit is lifted while the signal is still ignored. Both
  // settings apply to the whole process, so an instance should live only as long as the write
  // under test.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(PageFsTest, AWriteTheDiskCutsShortFailsAndLeavesTheFileAsItWas) {
  const std::string good = "{\"seq\":1}\n";
  const std::string big(64 * 1024, 'x');
  // Each case makes ready what comes before the disk fills, and answers the
  // write the full disk then cuts short.
  using Write = std::function<Status()>;
  // `arm` runs before the limit is set and returns the write to run under it, so preparation that
  // itself writes a lot is not cut short.
  struct Case {
    const char* what;
    std::function<Write(const fs::path&)> arm;
  };
  const std::vector<Case> cases = {
      {"an append of bytes", [&](const fs::path& f) -> Write { return [&, f] { return page_fs::write_file(scope, p(f), big, true); }; }},
      {"a replace of the whole file",
       [&](const fs::path& f) -> Write { return [&, f] { return page_fs::write_file(scope, p(f), big, false); }; }},
      {"an append of a piece the engine saved",
       [&](const fs::path& f) -> Write {
         // The staged piece is written in full here, so the failure under test comes from
         // commit_staged appending it to the journal.
         auto w = page_fs::stage_write(scope, p(f));
         EXPECT_TRUE(w);
         write_text(w.value().staged, big);
         // The closure runs after `arm` has returned, so it holds its own copies of the path and
         // the staged write; the local `w` would be gone by then.
         return [&, f, w = w.value()] { return page_fs::commit_staged(scope, p(f), w, true); };
       }},
      {"an append of parts",
       [&](const fs::path& f) -> Write {
         page_fs::AppendPart part;
         part.bytes = big;
         return [&, f, part] { return page_fs::append_parts(scope, p(f), {part}, true); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = data / "journal.log";
    write_text(f, good);
    const Write write = c.arm(f);
    // Starts as success so that a write that did not report its failure trips the assertion below.
    // It is declared outside the block because the checks must run once the limit is lifted.
    Status s = status_ok();
    {
      // `good` is 10 bytes, so the limit is 110: an append gets 100 of its 65,536 bytes in before
      // the cut, and a replacement 110. Some bytes can therefore land first, which tests the
      // undoing and not just an immediate refusal.
      FileSizeLimit full(good.size() + 100);
      s = write();
    }
    ASSERT_FALSE(s) << "a cut write answered success";
    EXPECT_NE(s.error().find("journal.log"), std::string::npos) << s.error();
    EXPECT_EQ(read_text(f), good);
    // no staging file is left beside it
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
    // Comparing the full list of names catches a leftover under any name, including the piece
    // staged before the limit was set.
    EXPECT_EQ(names, std::vector<std::string>{"journal.log"});
    fs::remove(f);
  }
}

TEST_F(PageFsTest, SyncFsTakesAFolderInTheScope) {
  fs::create_directories(data / "images");
  EXPECT_TRUE(page_fs::sync_fs(scope, p(data / "images")));
  EXPECT_TRUE(page_fs::sync_fs(scope, p(data)));
  expect_refused(page_fs::sync_fs(scope, p(outside)).error());
  EXPECT_FALSE(page_fs::sync_fs(scope, p(data / "missing")));
  write_text(data / "file", "x");
  // Only folders are accepted: a plain file inside the scope fails, as does a missing path, while
  // a link leading out is refused by the scope.
  EXPECT_FALSE(page_fs::sync_fs(scope, p(data / "file")));
  fs::create_directory_symlink(outside, data / "out-dir");
  expect_refused(page_fs::sync_fs(scope, p(data / "out-dir")).error());
}

}  // namespace
}  // namespace orvelle
