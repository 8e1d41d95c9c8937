/*
 * Runs the grant and folder-opening commands against a FakeHost rooted in a fresh temporary
 * folder. A test first prepares folders, dialog notes or configuration files, then calls a command
 * body directly or through the Dispatcher, and checks the answer, the file scope and what was
 * written to the configuration folder. The scope lives in the host object, while data-dir.txt,
 * picked-dirs.json and file-grants.json outlast it, so a second FakeHost on the same path acts as
 * a later run.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvelle/command_bodies.hpp"
#include "orvelle/dispatcher.hpp"
#include "orvelle/grants.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

using testing::FakeHost;
using testing::mode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

class GrantsTest : public ::testing::Test {
 protected:
  fs::path cfg() const { return host.config_dir(); }
  // Leaving record out passes nullopt, which the command treats like true: the directory is also
  // written to data-dir.txt.
  CommandResult grant_dir(const std::string& dir, std::optional<bool> record = std::nullopt) {
    return grant_dir_body(host, GrantDirArgs{dir, record});
  }
  CommandResult grant_paths(std::vector<std::string> paths) { return grant_paths_body(host, GrantPathsArgs{paths}); }
  // Asks about the path only. The file need not exist, so tests can probe invented names below a
  // granted folder.
  bool in_scope(const fs::path& p) const { return static_cast<bool>(host.fs_scope().check(p)); }

  // Declared before host and elsewhere because members are initialised in this order and both take
  // their path from it. It is also destroyed after them.
  TempDir tmp;
  FakeHost host{tmp.path()};
  // Only a path; the folder is not created here. Some tests rely on its absence to show that a
  // refused call made nothing.
  fs::path elsewhere = tmp.path() / "elsewhere";
};

// --- grant_dir ---------------------------------------------------------

TEST_F(GrantsTest, RelativeDirectoryIsRefusedAndNothingIsCreated) {
  auto r = grant_dir("Orvelle/data");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "资料目录必须是绝对路径");
  // The configuration folder is still missing, so the refusal came before any record was written.
  EXPECT_FALSE(fs::exists(cfg()));
}

TEST_F(GrantsTest, DefaultDataDirectoryIsGrantedCreatedAndRecorded) {
  const std::string dir = host.default_data_dir().string();
  auto r = grant_dir(dir);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // Neither the file nor its folder exists; the grant covers everything below the directory, here
  // two levels down.
  EXPECT_TRUE(in_scope(host.default_data_dir() / "canvases" / "ws_1.json"));
  EXPECT_EQ(read_text(cfg() / "data-dir.txt"), dir);  // exactly the text, no line end
  EXPECT_FALSE(in_scope(cfg() / "data-dir.txt"));
}

TEST_F(GrantsTest, RecordFalseLeavesTheRecordAndNullRewritesIt) {
  const fs::path data = host.default_data_dir();
  ASSERT_TRUE(grant_dir(data.string()).ok);
  const fs::path exports = data / "exports";
  // No dialog note is needed here, because exports lies inside the default data directory.
  auto r = grant_dir(exports.string(), false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read_text(cfg() / "data-dir.txt"), data.string());
  ASSERT_TRUE(grant_dir(exports.string(), std::nullopt).ok);
  EXPECT_EQ(read_text(cfg() / "data-dir.txt"), exports.string());
}

TEST_F(GrantsTest, ThroughTheDispatcherNullRecordCountsAsTrue) {
  // The queue is never run in this test, so an answer can arrive only if the dispatcher calls the
  // command inline.
  testing::QueueExecutor exec;
  Dispatcher d(host, exec);
  testing::Answers answers;
  const std::string dir = host.default_data_dir().string();
  d.handle("grant_dir", json{{"dir", dir}, {"record", nullptr}}, answers.responder());
  ASSERT_EQ(answers.results.size(), 1u);  // synchronous
  EXPECT_EQ(answers.results[0].value, dir);
  EXPECT_EQ(read_text(cfg() / "data-dir.txt"), dir);
  d.handle("grant_dir", json{{"dir", "relative"}, {"record", false}}, answers.responder());
  // Answers pile up in one list, so the second call's answer is at index 1; at() throws if it
  // never came.
  EXPECT_EQ(answers.results.at(1).error, "资料目录必须是绝对路径");
}

TEST_F(GrantsTest, AFolderNobodyPickedIsRefusedAndLeftAlone) {
  auto r = grant_dir((elsewhere / "data").string());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("只能授权"), std::string::npos) << r.error;
  // Checks the parent of the refused folder, since creating elsewhere/data would have had to
  // create elsewhere too.
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(in_scope(elsewhere / "data"));
  EXPECT_FALSE(fs::exists(cfg() / "data-dir.txt"));
}

TEST_F(GrantsTest, PickedFoldersAreGrantableAlsoInALaterRun) {
  fs::create_directories(elsewhere / "export");
  note_picked_dir(host, elsewhere / "export");
  ASSERT_TRUE(grant_dir((elsewhere / "export").string(), false).ok);
  ASSERT_TRUE(grant_dir((elsewhere / "export" / "2026").string(), false).ok);  // inside a picked folder
  // The parent exists, having been created along with export, so this is refused for lack of a
  // pick and not because it is missing.
  EXPECT_FALSE(grant_dir(elsewhere.string(), false).ok);                       // its parent is not

  FakeHost next_run(tmp.path());  // a new process: same configuration folder, empty scope
  // What survives a run is the permission to ask for the folder, not the grant itself: each run
  // must call grant_dir again before the scope opens.
  EXPECT_FALSE(next_run.fs_scope().check(elsewhere / "export"));
  auto r = grant_dir_body(next_run, GrantDirArgs{(elsewhere / "export").string(), false});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(next_run.fs_scope().check(elsewhere / "export" / "a.png"));
}

TEST_F(GrantsTest, TheRecordedDataDirectoryStaysGrantable) {
  fs::create_directories(elsewhere / "data");
  note_picked_dir(host, elsewhere / "data");
  ASSERT_TRUE(grant_dir((elsewhere / "data").string()).ok);

  // Next run: the dialog note is gone from memory, the record is not.
  fs::remove(cfg() / "picked-dirs.json");
  FakeHost next_run(tmp.path());
  // With the note removed and the folder outside the default location, data-dir.txt is the only
  // ground left for this grant. The first host is still alive and has recorded the same directory,
  // so the in-use lock must not turn away a second grant from the same process.
  EXPECT_TRUE(grant_dir_body(next_run, GrantDirArgs{(elsewhere / "data").string(), std::nullopt}).ok);
}

// Another running program (a configuration folder of its own) holds the
// data directory: it is refused, not recorded and not in scope, until that
// program lets go. Grants that do not record the data directory are not
// affected, and the same program may grant its own data directory again.
TEST_F(GrantsTest, ADataDirectoryAnotherProgramHoldsIsRefusedUntilItLetsGo) {
  const fs::path data = host.default_data_dir();
  fs::create_directories(data);
  const std::string lock_file = (data / kDataDirInUseFile).string();
  // A flock belongs to the open file description, not to the process, so this separate open can
  // play the other program inside the test. O_CREAT is needed because no grant has made the file
  // yet.
  int other = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  // LOCK_NB makes a conflict return an error at once; without it a held lock would hang the test.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  auto refused = grant_dir(data.string());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "资料目录正被另一个运行中的星野绘台使用：" + data.string());
  EXPECT_FALSE(fs::exists(cfg() / "data-dir.txt"));
  EXPECT_FALSE(in_scope(data / "canvases" / "ws_1.json"));
  // Lies inside the held directory, yet passes because record is false and the lock is therefore
  // not asked for.
  EXPECT_TRUE(grant_dir((data / "exports").string(), false).ok);

  ::close(other);
  // Closing the only descriptor of that open released its lock, so the same request now succeeds.
  ASSERT_TRUE(grant_dir(data.string()).ok);
  EXPECT_EQ(read_text(cfg() / "data-dir.txt"), data.string());
  EXPECT_TRUE(grant_dir(data.string()).ok);
  // Now this program holds it: a second one is refused.
  other = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  // Opened without O_CREAT this time, so it also proves that the lock file is still in place after
  // the grants.
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  // … through a file it holds open for reading only: one open for writing
  // would keep the data directory's file system from being made read-only.
  int held = 0;
  // Each entry here is a link from a descriptor number to its open file. If a link cannot be read,
  // the error_code overload returns an empty path, which never equals lock_file, and the entry is
  // skipped.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != fs::path(lock_file)) continue;
    const int fd = std::stoi(e.path().filename().string());
    // O_ACCMODE strips flags such as O_CLOEXEC or O_NONBLOCK. O_RDONLY is 0 on Linux, so it has to
    // be compared, not tested as a bit.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    ++held;
  }
  // Two grants succeeded above but one descriptor remains: granting again must not open the file a
  // second time. The test's own descriptor has to be closed before this count.
  EXPECT_EQ(held, 1);
}

TEST_F(GrantsTest, RootHomeAndConfigurationFolderAreNeverGranted) {
  fs::create_directories(cfg());
  // The parents are listed because grants are recursive: allowing one would bring the home or
  // configuration folder into scope along with it.
  for (const fs::path& p : {fs::path("/"), host.home(), host.home().parent_path(), cfg(), cfg().parent_path(),
                            cfg() / "sub"}) {
    SCOPED_TRACE(p);
    note_picked_dir(host, p);  // even when the user picked it
    auto r = grant_dir(p.string(), false);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(in_scope(p / "x"));
  }
  EXPECT_FALSE(in_scope(cfg() / "picked-dirs.json"));
  EXPECT_FALSE(in_scope(cfg() / "picked-dirs.json.orvelle-part"));
}

TEST_F(GrantsTest, ParentStepsAndLinksCannotLeaveAGrantableFolder) {
  fs::create_directories(host.default_data_dir());
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, host.default_data_dir() / "escape");
  // As text this path still begins with the default data directory, so a plain prefix comparison
  // would accept it. The parent steps must be resolved before the check.
  EXPECT_FALSE(grant_dir((host.default_data_dir() / ".." / ".." / "..").string(), false).ok);
  EXPECT_FALSE(grant_dir((host.default_data_dir() / "escape").string(), false).ok);
  // The last part does not exist, so the link has to be resolved in the existing part of the path,
  // before any folder is created.
  EXPECT_FALSE(grant_dir((host.default_data_dir() / "escape" / "x").string(), false).ok);
  EXPECT_FALSE(fs::exists(elsewhere / "x"));
  EXPECT_FALSE(in_scope(elsewhere));
}

// --- grant_paths -------------------------------------------------------

TEST_F(GrantsTest, GrantPathsOnlyRelativeTextsAnswersEmptyAndWritesNothing) {
  auto r = grant_paths({"a.png", "", "images/b.png"});
  // Entries that cannot be granted are dropped from the answer; they do not make the call fail.
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, json::array());
  EXPECT_FALSE(fs::exists(cfg() / "file-grants.json"));
}

TEST_F(GrantsTest, GrantPathsSkipsWhatNoDialogReturned) {
  // The file really exists, so the missing dialog note is the only reason for leaving it out.
  write_text(elsewhere / "a.png", "x");
  auto r = grant_paths({(elsewhere / "a.png").string()});
  EXPECT_EQ(r.value, json::array());
  EXPECT_FALSE(in_scope(elsewhere / "a.png"));
  EXPECT_FALSE(fs::exists(cfg() / "file-grants.json"));
}

TEST_F(GrantsTest, GrantPathsGrantsDialogAnswersAndRecordsThemOnce) {
  write_text(elsewhere / "pics" / "a.png", "x");
  write_text(elsewhere / "one.png", "y");
  const std::string folder = (elsewhere / "pics").string();
  const std::string file = (elsewhere / "one.png").string();
  const std::string missing = (elsewhere / "later.png").string();
  note_dialog_paths(host, {folder, file, missing});

  // Six entries go in: the relative one and other.png, which no dialog returned, drop out, and
  // four come back.
  auto r = grant_paths({file, "rel.png", folder, file, missing, (elsewhere / "other.png").string()});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, (json{file, folder, file, missing}));  // request order, duplicates kept
  EXPECT_TRUE(in_scope(elsewhere / "pics" / "new" / "b.png"));  // a folder counts recursively
  EXPECT_TRUE(in_scope(elsewhere / "one.png"));
  EXPECT_TRUE(in_scope(elsewhere / "later.png"));  // a missing path counts as a file
  EXPECT_FALSE(in_scope(elsewhere / "other.png"));

  // A file inside a folder the dialog returned may be granted on its own.
  auto inner = grant_paths({(elsewhere / "pics" / "a.png").string()});
  EXPECT_EQ(inner.value.size(), 1u);

  ASSERT_TRUE(grant_paths({file}).ok);
  json recorded = json::parse(read_text(cfg() / "file-grants.json"));
  // The record keeps the order of first grants without repeats. a.png is added by the second call
  // although its folder is already listed, and the last call adds nothing.
  EXPECT_EQ(recorded, (json{file, folder, missing, (elsewhere / "pics" / "a.png").string()}));
  EXPECT_EQ(read_text(cfg() / "file-grants.json"), recorded.dump());  // compact
}

TEST_F(GrantsTest, GrantPathsAcceptsWhatAnEarlierRunRecorded) {
  write_text(elsewhere / "a.png", "x");
  const std::string file = (elsewhere / "a.png").string();
  // Stands in for an earlier run's record. No dialog note exists and restore_grants is not called,
  // so the recorded list alone permits the grant.
  write_text(cfg() / "file-grants.json", json{file}.dump());
  auto r = grant_paths({file});
  // Braces build a one-element array here, not a plain string.
  EXPECT_EQ(r.value, json{file});
  EXPECT_TRUE(in_scope(elsewhere / "a.png"));
}

TEST_F(GrantsTest, BrokenGrantsFileIsReplacedByTheNewGrants) {
  // Text that does not parse counts as an empty list: the call still succeeds and the old content
  // is overwritten.
  write_text(cfg() / "file-grants.json", "{not json");
  write_text(elsewhere / "a.png", "x");
  note_dialog_paths(host, {elsewhere / "a.png"});
  ASSERT_EQ(grant_paths({(elsewhere / "a.png").string()}).value.size(), 1u);
  EXPECT_EQ(json::parse(read_text(cfg() / "file-grants.json")), json{(elsewhere / "a.png").string()});
}

TEST_F(GrantsTest, GrantPathsNeverOpensTheConfigurationFolderOrHome) {
  write_text(cfg() / "window-geom.json", "{}");
  // All three are noted as dialog answers, so the refusal must come from the rule on protected
  // folders, which outranks a note.
  note_dialog_paths(host, {cfg() / "window-geom.json", host.home(), cfg()});
  auto r = grant_paths({(cfg() / "window-geom.json").string(), host.home().string(), cfg().string()});
  EXPECT_EQ(r.value, json::array());
  EXPECT_FALSE(in_scope(cfg() / "window-geom.json"));
}

TEST_F(GrantsTest, ASavedFileIsAllowedAloneAndNeverInTheConfigurationFolder) {
  fs::create_directories(elsewhere);
  // The file does not exist yet and was never noted; this call itself is what allows it.
  EXPECT_TRUE(allow_saved_file(host, elsewhere / "board.qlm.json"));
  EXPECT_TRUE(in_scope(elsewhere / "board.qlm.json"));
  // and the one name beside it that a file written in pieces is written under
  EXPECT_TRUE(in_scope(elsewhere / "board.qlm.json.orvelle-part"));
  EXPECT_FALSE(in_scope(elsewhere / "other.json"));
  EXPECT_FALSE(in_scope(elsewhere / "board.qlm.json.part"));
  write_text(cfg() / "picked-dirs.json", "[]");
  EXPECT_FALSE(allow_saved_file(host, cfg() / "picked-dirs.json"));
  // The raw text starts in elsewhere, so the configuration folder is recognised only once the
  // parent step is resolved.
  EXPECT_FALSE(allow_saved_file(host, elsewhere / ".." / "home" / ".config" / "com.tessvika.orvelle" / "x.json"));
  EXPECT_FALSE(allow_saved_file(host, "relative.json"));
  EXPECT_FALSE(in_scope(cfg() / "picked-dirs.json"));
}

// --- restore_grants ----------------------------------------------------

TEST_F(GrantsTest, RestoreGrantsAllowsWhatExistsAndKeepsTheFile) {
  write_text(elsewhere / "pics" / "a.png", "x");
  write_text(elsewhere / "b.png", "y");
  const std::string text = json{(elsewhere / "pics").string(), (elsewhere / "b.png").string(),
                                (elsewhere / "gone.png").string(), "relative.png", cfg().string()}
                               .dump();
  write_text(cfg() / "file-grants.json", text);
  restore_grants(host);
  EXPECT_TRUE(in_scope(elsewhere / "pics" / "sub" / "c.png"));
  EXPECT_TRUE(in_scope(elsewhere / "b.png"));
  // Unlike grant_paths, which takes a missing path as a file, restoring skips it.
  EXPECT_FALSE(in_scope(elsewhere / "gone.png"));
  EXPECT_FALSE(in_scope(elsewhere / "c.png"));
  EXPECT_FALSE(in_scope(cfg() / "file-grants.json"));
  // Skipped entries stay in the file, so restoring does not prune the list.
  EXPECT_EQ(read_text(cfg() / "file-grants.json"), text);
}

TEST_F(GrantsTest, RestoreGrantsIgnoresAMalformedFile) {
  // "/tmp" would be acceptable alone; the one number makes the whole list count as malformed, so
  // no entry is used.
  write_text(cfg() / "file-grants.json", R"(["/tmp", 5])");
  restore_grants(host);
  EXPECT_FALSE(in_scope("/tmp/x"));
}

// --- open_app_data_dir, open_data_subpath -------------------------------

TEST_F(GrantsTest, OpenAppDataDirOpensTheRecordedDirectory) {
  const fs::path data = host.default_data_dir();
  ASSERT_TRUE(grant_dir(data.string()).ok);
  // Overwrites the exact text written by the grant with padded text, which must still lead to the
  // same folder.
  write_text(cfg() / "data-dir.txt", "  " + data.string() + "\n");  // readers trim
  auto r = open_app_data_dir_body(host, {});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, data.string());
  ASSERT_EQ(host.opened_folders.size(), 1u);
  EXPECT_EQ(host.opened_folders[0], data);
}

TEST_F(GrantsTest, OpenAppDataDirFallsBackWhenTheRecordedFolderIsGone) {
  write_text(cfg() / "data-dir.txt", (elsewhere / "deleted").string());
  auto r = open_app_data_dir_body(host, {});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, host.app_data_dir().string());
  // The fallback folder is created when needed, whereas the deleted recorded one is not what gets
  // opened.
  EXPECT_TRUE(fs::is_directory(host.app_data_dir()));
  host.open_error = "no file manager";
  EXPECT_EQ(open_app_data_dir_body(host, {}).error, "no file manager");
}

class OpenSubpathTest : public GrantsTest {
 protected:
  // Writes the record by hand and never calls grant_dir, so these tests show that opening a
  // subpath depends on data-dir.txt and not on the scope.
  void SetUp() override {
    data = host.default_data_dir();
    fs::create_directories(data / "images" / "gallery");
    write_text(data / "data.json", "{}");
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, data / "escape");
    write_text(cfg() / "data-dir.txt", data.string());
  }
  CommandResult open(const std::string& rel) { return open_data_subpath_body(host, OpenDataSubpathArgs{rel}); }
  fs::path data;
};

TEST_F(OpenSubpathTest, OpensFoldersInsideTheDataDirectory) {
  auto a = open("images/gallery");
  // Leading slashes must be removed before joining: with fs::path, appending an absolute path
  // replaces the left side and would lose the data directory.
  auto b = open("//images/gallery");
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(a.value, (data / "images" / "gallery").string());
  EXPECT_EQ(b.value, a.value);
  // An empty subpath means the data directory itself, answered without the trailing slash that
  // joining with an empty path would add.
  EXPECT_EQ(open("").value, data.string());
  EXPECT_EQ(host.opened_folders.size(), 3u);
}

TEST_F(OpenSubpathTest, RefusesWhatLiesOutsideOrIsNoFolder) {
  EXPECT_EQ(open("../").error, "路径不在资料目录内");
  // One step down and two up ends at the parent of the data directory, although the text begins
  // with a folder inside it.
  EXPECT_EQ(open("images/../..").error, "路径不在资料目录内");
  EXPECT_EQ(open("escape").error, "路径不在资料目录内");
  EXPECT_EQ(open("data.json").error, "只能打开文件夹，不能打开文件");
  auto missing = open("images/nothing");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("No such file"), std::string::npos) << missing.error;
  EXPECT_FALSE(fs::exists(data / "images" / "nothing"));
  // None of the refused calls above reached the file manager.
  EXPECT_TRUE(host.opened_folders.empty());
}

TEST_F(OpenSubpathTest, AnswersTheSystemErrorWhenTheDataDirectoryIsGone) {
  // There is no fallback here, in contrast to open_app_data_dir: a missing data directory is
  // answered as an error.
  write_text(cfg() / "data-dir.txt", (elsewhere / "deleted").string());
  auto r = open("images");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;
  EXPECT_TRUE(host.opened_folders.empty());
}

}  // namespace
}  // namespace orvelle
