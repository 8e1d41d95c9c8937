// The byte path's decoding (file addresses, blob addresses, the key) and the
// page file operations it rests on: reads of an opened file, whole writes
// through a staging file, staged writes committed or discarded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "orvelle/file_channel.hpp"
#include "orvelle/page_fs.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

namespace fc = file_channel;
using testing::mode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::string entries(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::directory_iterator(dir)) out += e.path().filename().string() + ";";
  return out;
}

TEST(FileAddress, DecodesWhatThePageEncodesAndRefusesEverythingElse) {
  // Round trip: every byte of a path survives encoding and decoding.
  std::string all = "/";
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (const std::string& p : {std::string("/home/u/Documents/Orvelle/images/canvas/a1.png"), std::string("/中文/名 字.png"),
                              std::string("/a/../b/%2e%2e"), all}) {
    const std::string enc = fc::encode_address_path(p);
    auto back = fc::decode_address_path(enc);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value(), p);
  }
  // The forms the page's encodeURIComponent leaves as they are, and the
  // slash an engine could restore, decode to themselves.
  EXPECT_EQ(fc::decode_address_path("/_file/%2Fa!'()*~-_.b").value(), "/a!'()*~-_.b");
  EXPECT_EQ(fc::decode_address_path("/_file//a/b").value(), "/a/b");
  // Decoded once only: an encoded percent stays a percent of the name.
  EXPECT_EQ(fc::decode_address_path("/_file/%2Fx%252e%252e").value(), "/x%2e%2e");

  const struct {
    const char* address;
    const char* refusal;
  } kRefused[] = {
      {"/index.html", "不是文件地址"},
      {"/_files/%2Fa", "不是文件地址"},
      {"_file/%2Fa", "不是文件地址"},
      {"/_file/", "文件地址没有路径"},
      {"/_file/%2", "文件地址编码无效"},
      {"/_file/%2Fa%", "文件地址编码无效"},
      {"/_file/%2Fa%G0", "文件地址编码无效"},
      {"/_file/%2Fa b", "文件地址编码无效"},
      {"/_file/%2Fa\tb", "文件地址编码无效"},
      {"/_file/%2F\xc3\xa4", "文件地址编码无效"},
      {"/_file/%2Fa%00b", kNulRefusal},
      {"/_file/%2Fsecret%00%2F..%2F..%2Fetc%2Fpasswd", kNulRefusal},
      {"/_file/relative%2Fpath", "路径必须是绝对路径"},
      {"/_file/..%2Fetc", "路径必须是绝对路径"},
  };
  for (const auto& r : kRefused) {
    auto d = fc::decode_address_path(r.address);
    ASSERT_FALSE(d) << r.address;
    EXPECT_NE(d.error().find(r.refusal), std::string::npos) << r.address << ": " << d.error();
  }
  // Over-long encodings are refused before decoding.
  auto longest = fc::decode_address_path("/_file/" + std::string(3 * 4095 + 1, 'a'));
  ASSERT_FALSE(longest);
  EXPECT_EQ(longest.error(), kPathTooLong);
}

TEST(FileAddress, BlobAddressesOfThePageOnly) {
  const std::string origin = "orvelle://app";
  EXPECT_TRUE(fc::is_page_blob_address("blob:orvelle://app/1072b30f-fe3b-4ebb-b8f7-e01f07aa77b6", origin));
  for (const char* other : {
           "blob:orvelle://app/1072B30F-FE3B-4EBB-B8F7-E01F07AA77B6",  // not the engine's form
           "blob:orvelle://app/1072b30f-fe3b-4ebb-b8f7-e01f07aa77b",
           "blob:orvelle://app/1072b30f-fe3b-4ebb-b8f7-e01f07aa77b6/x",
           "blob:orvelle://app/1072b30ffe3b-4ebb-b8f7-e01f07aa77b6-",
           "blob:orvelle://apps/1072b30f-fe3b-4ebb-b8f7-e01f07aa77b6",
           "blob:null/1072b30f-fe3b-4ebb-b8f7-e01f07aa77b6",
           "blob:http://127.0.0.1:30092/1072b30f-fe3b-4ebb-b8f7-e01f07aa77b6",
           "orvelle://app/1072b30f-fe3b-4ebb-b8f7-e01f07aa77b6",
           "file:///etc/passwd",
           "data:application/octet-stream;base64,AAAA",
           "",
       }) {
    EXPECT_FALSE(fc::is_page_blob_address(other, origin)) << other;
  }
  EXPECT_FALSE(fc::is_page_blob_address("blob:/1072b30f-fe3b-4ebb-b8f7-e01f07aa77b6", ""));
}

TEST(FileAddress, AnswerAddressesCarryExactlyOneToken) {
  const std::string token = fc::new_key();
  EXPECT_EQ(fc::answer_token("/_answer/" + token), token);
  for (const std::string& other : {std::string("/_answer/"), "/_answer/" + token + "0", "/_answer/" + token.substr(1),
                                    "/_answer/" + std::string(64, 'A'), "/_answer/" + std::string(63, 'a') + "/",
                                    "/_answer//" + token.substr(1), "/_file/" + token, "_answer/" + token,
                                    "/_answer/" + std::string(63, 'a') + "%"}) {
    EXPECT_EQ(fc::answer_token(other), "") << other;
  }
}

TEST(FileAddress, KeysAreFreshAndMatchOnlyThemselves) {
  const std::string a = fc::new_key();
  const std::string b = fc::new_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(fc::key_matches(a, a));
  EXPECT_FALSE(fc::key_matches(b, a));
  EXPECT_FALSE(fc::key_matches(a.substr(0, 63), a));
  EXPECT_FALSE(fc::key_matches(a + "0", a));
  EXPECT_FALSE(fc::key_matches("", ""));
  std::string flipped = a;
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  EXPECT_FALSE(fc::key_matches(flipped, a));
}

class ByteWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.path() / "data";
    fs::create_directories(data);
    ASSERT_TRUE(scope.allow_dir(data, true));
  }
  std::string p(const fs::path& x) { return x.string(); }
  // What the engine does with a staged write: the bytes land under the
  // staging name.
  static void engine_saves(const page_fs::StagedWrite& w, const std::string& bytes) { write_text(w.staged, bytes); }
  TempDir tmp;
  fs::path data;
  FsScope scope;
};

TEST_F(ByteWrites, AWholeWriteReplacesTheFileAndKeepsItsMode) {
  const fs::path f = data / "keys.json";
  write_text(f, "old content, longer than the new");
  ::chmod(f.c_str(), 0640);
  struct ::stat before {};
  ::stat(f.c_str(), &before);
  ASSERT_TRUE(page_fs::write_file(scope, p(f), "new", false));
  EXPECT_EQ(read_text(f), "new");
  EXPECT_EQ(mode_of(f), 0640u);
  struct ::stat after {};
  ::stat(f.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the name: the old one was never cut
  EXPECT_EQ(entries(data), "keys.json;");  // no staging file left
}

// A write killed part way, at several moments: the new file's name shows
// either nothing or the whole file, and a replaced file stays whole.
TEST_F(ByteWrites, AWriteCutByAKillLeavesNoCutFileUnderTheName) {
  const size_t size = 48u << 20;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 13)) & 255);
  const std::string old = "the old file, whole";
  for (int delay_ms : {0, 5, 40}) {
    for (bool replaces : {false, true}) {
      SCOPED_TRACE("kill " + std::to_string(delay_ms) + " ms in, " + (replaces ? "replacing" : "new"));
      const fs::path dir = data / ("kill-" + std::to_string(delay_ms) + (replaces ? "-r" : "-n"));
      fs::create_directories(dir);
      const fs::path f = dir / "out.bin";
      if (replaces) write_text(f, old);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        page_fs::write_file(scope, p(f), bytes, false);
        ::pause();  // killed here at the latest
        ::_exit(0);
      }
      // The kill lands once the write has begun to put bytes in the folder.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      auto begun = [&] {
        for (const auto& e : fs::directory_iterator(dir)) {
          if (e.path() != f || !replaces) return true;
        }
        return false;
      };
      while (!begun() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (fs::exists(f)) {
        const std::string got = read_text(f);
        if (!(replaces && got == old)) {
          EXPECT_EQ(got.size(), size);
          EXPECT_TRUE(got == bytes) << "the file under the name is cut or mixed";
        }
      } else {
        EXPECT_FALSE(replaces) << "the old file is gone";
      }
      // What the killed write staged is swept by the next write there.
      ASSERT_TRUE(page_fs::write_file(scope, p(dir / "next.bin"), "x", false));
      for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_FALSE(page_fs::is_staging_name(e.path().filename().string())) << e.path();
      }
    }
  }
}

TEST_F(ByteWrites, AFolderIsNeverReplacedAndAMissingFolderIsNotMade) {
  fs::create_directories(data / "dir");
  auto onto_dir = page_fs::write_file(scope, p(data / "dir"), "x", false);
  ASSERT_FALSE(onto_dir);
  EXPECT_NE(onto_dir.error().find("无法写入文件"), std::string::npos) << onto_dir.error();
  EXPECT_TRUE(fs::is_directory(data / "dir"));
  EXPECT_FALSE(page_fs::stage_write(scope, p(data / "dir")));
  auto missing = page_fs::stage_write(scope, p(data / "no" / "x.bin"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("无法写入文件"), std::string::npos) << missing.error();
  EXPECT_FALSE(fs::exists(data / "no"));
  EXPECT_EQ(entries(data), "dir;");
}

TEST_F(ByteWrites, AStagedWriteReplacesOrAppendsOnceCommitted) {
  const fs::path f = data / "backup.zip";
  write_text(f, "old");
  ::chmod(f.c_str(), 0604);
  auto w = page_fs::stage_write(scope, p(f));
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w.value().target, f);
  EXPECT_EQ(w.value().staged.parent_path(), data);
  EXPECT_TRUE(page_fs::is_staging_name(w.value().staged.filename().string()));
  engine_saves(w.value(), "new bytes");
  EXPECT_EQ(read_text(f), "old");  // nothing changes before the commit
  ASSERT_TRUE(page_fs::commit_staged(scope, p(f), w.value(), false));
  EXPECT_EQ(read_text(f), "new bytes");
  EXPECT_EQ(mode_of(f), 0604u);  // the replaced file's

  auto more = page_fs::stage_write(scope, p(f));
  ASSERT_TRUE(more);
  engine_saves(more.value(), " and more");
  ASSERT_TRUE(page_fs::commit_staged(scope, p(f), more.value(), true));
  EXPECT_EQ(read_text(f), "new bytes and more");
  // A piece appended unsynced (all but the last of a file written in
  // pieces) lands the same way and leaves no staging file.
  auto unsynced = page_fs::stage_write(scope, p(f));
  ASSERT_TRUE(unsynced);
  engine_saves(unsynced.value(), "!");
  ASSERT_TRUE(page_fs::commit_staged(scope, p(f), unsynced.value(), true, false));
  EXPECT_EQ(read_text(f), "new bytes and more!");

  auto fresh = page_fs::stage_write(scope, p(data / "new.bin"));
  ASSERT_TRUE(fresh);
  engine_saves(fresh.value(), "first");
  ASSERT_TRUE(page_fs::commit_staged(scope, p(data / "new.bin"), fresh.value(), true));
  EXPECT_EQ(read_text(data / "new.bin"), "first");
  EXPECT_EQ(mode_of(data / "new.bin"), 0600u);
  // A new file left for a later sync of the file system lands the same way;
  // one that would replace another is synced all the same.
  auto later = page_fs::stage_write(scope, p(data / "later.png"));
  ASSERT_TRUE(later);
  engine_saves(later.value(), "image");
  ASSERT_TRUE(page_fs::commit_staged(scope, p(data / "later.png"), later.value(), false, false));
  EXPECT_EQ(read_text(data / "later.png"), "image");
  EXPECT_EQ(mode_of(data / "later.png"), 0600u);
  auto over = page_fs::stage_write(scope, p(f));
  ASSERT_TRUE(over);
  engine_saves(over.value(), "replaced");
  ASSERT_TRUE(page_fs::commit_staged(scope, p(f), over.value(), false, false));
  EXPECT_EQ(read_text(f), "replaced");
  EXPECT_EQ(mode_of(f), 0604u);
  EXPECT_EQ(entries(data).size(), std::string("backup.zip;later.png;new.bin;").size());
}

TEST_F(ByteWrites, AStagedWriteThatWentWrongLeavesTheOldFileAndNoStagingFile) {
  const fs::path f = data / "a.png";
  write_text(f, "old");
  // The engine gave up: nothing was saved under the staging name, or only
  // its partial file exists.
  auto none = page_fs::stage_write(scope, p(f));
  ASSERT_TRUE(none);
  write_text(none.value().staged.string() + ".download", "part");
  EXPECT_FALSE(page_fs::commit_staged(scope, p(f), none.value(), false));
  page_fs::discard_staged(none.value());
  EXPECT_EQ(read_text(f), "old");
  EXPECT_EQ(entries(data), "a.png;");

  // The path leads elsewhere by the time the bytes are there: refused.
  fs::create_directories(data / "sub");
  auto moved = page_fs::stage_write(scope, p(data / "sub" / "x.png"));
  ASSERT_TRUE(moved);
  engine_saves(moved.value(), "bytes");
  fs::rename(data / "sub", data / "elsewhere");
  fs::create_directory_symlink(tmp.path(), data / "sub");
  auto refused = page_fs::commit_staged(scope, p(data / "sub" / "x.png"), moved.value(), false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("不在允许的范围内"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(tmp.path() / "x.png"));
  EXPECT_FALSE(fs::exists(moved.value().staged));
}

TEST_F(ByteWrites, StagingFilesOfEndedProcessesAreSweptOnce) {
  fs::create_directories(data / "sweep");
  // A pid that runs no process: the largest the system hands out plus one.
  const std::string dead = ".orvelle-999999999-1-0123abcd.part";
  const std::string mine = ".orvelle-" + std::to_string(::getpid()) + "-1-0123abcd.part";
  write_text(data / "sweep" / dead, "x");
  write_text(data / "sweep" / (dead + ".download"), "x");
  write_text(data / "sweep" / mine, "x");
  write_text(data / "sweep" / ".orvelle-1-1-0123abcd.part", "x");  // pid 1 runs
  write_text(data / "sweep" / "orvelle-2-1-0123abcd.part", "x");         // not a staging name
  ASSERT_TRUE(page_fs::write_file(scope, p(data / "sweep" / "f.bin"), "x", false));
  EXPECT_FALSE(fs::exists(data / "sweep" / dead));
  EXPECT_FALSE(fs::exists(data / "sweep" / (dead + ".download")));
  EXPECT_TRUE(fs::exists(data / "sweep" / mine));
  EXPECT_TRUE(fs::exists(data / "sweep" / ".orvelle-1-1-0123abcd.part"));
  EXPECT_TRUE(fs::exists(data / "sweep" / "orvelle-2-1-0123abcd.part"));
}

TEST(StagingNames, OnlyTheHostsOwnForm) {
  EXPECT_TRUE(page_fs::is_staging_name(".orvelle-123-4-0123abcd.part"));
  EXPECT_TRUE(page_fs::is_staging_name(".orvelle-123-4-0123abcd.part.download"));
  for (const char* name : {".orvelle-123-4-0123abcd.partx", ".orvelle-123-4-0123abcd.part.x", ".orvelle-123-4-0123abcd.part./x", ".orvelle-123-4-0123ABCD.part", ".orvelle--4-0123abcd.part",
                           ".orvelle-123-0123abcd.part", ".orvelle-12a-4-0123abcd.part", "orvelle-123-4-0123abcd.part",
                           ".orvelle-123-4-0123abc.part", "backup.zip", ""}) {
    EXPECT_FALSE(page_fs::is_staging_name(name)) << name;
  }
}

TEST_F(ByteWrites, AnOpenedFileIsTheCheckedRegularFile) {
  write_text(data / "a.png", "png bytes");
  auto f = page_fs::open_read(scope, p(data / "a.png"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f.value().size(), 9u);
  char buf[16] = {};
  EXPECT_EQ(::read(f.value().fd(), buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf, 9), "png bytes");

  fs::create_directories(data / "dir");
  auto dir = page_fs::open_read(scope, p(data / "dir"));
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("不是普通文件"), std::string::npos) << dir.error();
  auto missing = page_fs::open_read(scope, p(data / "missing.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), page_fs::read_file(scope, p(data / "missing.png")).error());
}

// At the start, staging files that processes which have ended left in the
// data directory go; those of running processes, the page's current ones,
// look-alikes elsewhere and everything in trash stay.
TEST(StagingSweep, OnlyWhatEndedProcessesLeft) {
  TempDir tmp;
  const fs::path data = tmp.path() / "Orvelle";
  const std::string dead = ".orvelle-999999999-1-0123abcd.part";
  const std::string live = ".orvelle-" + std::to_string(::getpid()) + "-1-0123abcd.part";
  const std::string dead_thumb = "0123456789abcdef_256.jpg.tmp999999999";
  const std::string live_thumb = "0123456789abcdef_256.jpg.tmp" + std::to_string(::getpid());
  struct Case {
    std::string rel;
    bool old;  // written before this run began
    bool swept;
  };
  const Case cases[] = {
      {"canvases/ws_1.json.tmp", true, true},
      {"canvases/ws_2.json.tmp", false, false},  // this run's flush, under way
      {"canvases/ws_1.json", true, false},
      {"canvases/notes.tmp", true, false},
      {"data.json.tmp", true, false},  // what the page's load falls back on
      {"other.json.tmp", true, false},
      {"plugin-data/p1.json.tmp", true, true},
      {"plugin-data/p1/files/a.png.tmp", true, true},
      {"plugin-data/p1/files/a.png", true, false},
      {"plugins/p1/assets/a.json.tmp", true, false},
      {"canvases/" + dead, false, true},
      {"canvases/" + dead + ".download", false, true},
      {"images/canvas/" + dead, false, true},
      {"plugins/p1.new/" + dead, false, true},
      {"canvases/" + live, true, false},
      {"images/thumbs/" + dead_thumb, false, true},
      {"images/thumbs/" + live_thumb, true, false},
      {"cache/" + dead_thumb, false, true},
      {"images/canvas/" + dead_thumb, true, false},
      {"trash/canvas/" + dead, true, false},
  };
  for (const Case& c : cases) write_text(data / c.rel, "x");
  const auto now = std::chrono::system_clock::now();
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  for (const Case& c : cases) {
    fs::last_write_time(data / c.rel, fs::file_time_type::clock::now() + (c.old ? -std::chrono::hours(1) : std::chrono::hours(1)));
  }
  // A link to another folder is not walked into.
  fs::create_directories(tmp.path() / "elsewhere");
  write_text(tmp.path() / "elsewhere" / dead, "x");
  fs::create_directory_symlink(tmp.path() / "elsewhere", data / "images" / "linked");

  size_t expected = 0;
  for (const Case& c : cases) expected += c.swept;
  EXPECT_EQ(page_fs::sweep_dead_staging(data, started), expected);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(data / c.rel), !c.swept) << c.rel;
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / dead));
}

}  // namespace
}  // namespace orvelle
