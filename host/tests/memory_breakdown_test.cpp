/*
 * Checks how Linux /proc text becomes a memory breakdown: which processes count, what role each
 * gets, its footprint and its largest mapping groups. The first tests feed literal text to the
 * parsers one at a time. The later ones lay the same kinds of text out as a folder tree and pass
 * its root and a host pid to memory::measure. The last sends a command through the dispatcher and
 * reads the real /proc with a spawned child. kRollup and captured_smaps serve both the parser and
 * the tree tests, so changing a number in them shifts expected values in both places.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "orvelle/dispatcher.hpp"
#include "orvelle/memory_breakdown.hpp"
#include "test_support.hpp"

// POSIX leaves this declaration to the program; the spawn below passes it on so that the child
// inherits this process's environment.
extern char** environ;

namespace orvelle {
namespace {

using memory::Category;
using memory::ProcStat;
using testing::Answers;
using testing::FakeHost;
using testing::QueueExecutor;
using testing::TempDir;
using testing::write_text;

// Builds text in the form of /proc/<pid>/cmdline, where a NUL ends every argument, the last one
// included: {"a", "b"} becomes the four bytes a, NUL, b, NUL.
std::string args(std::initializer_list<const char*> list) {
  std::string out;
  for (const char* a : list) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

TEST(MemoryBreakdownParsers, ProcStatLines) {
  struct Case {
    const char* text;
    long pid;
    long ppid;
  };
  // In the second row the name runs to the last ")". Ending it at the first one would take "x)"
  // for the state and "S" for the parent id.
  const Case good[] = {
      {"14951 (cat) R 14941 14941 8643 0 -1 4194304 99 0", 14951, 14941},
      // A command name with spaces and parentheses of its own.
      {"2211 (Web Content) x) S 2100 2100 0", 2211, 2100},
      {"1 (systemd) S 0 1 1 0 -1", 1, 0},
  };
  for (const Case& c : good) {
    auto st = memory::parse_proc_stat(c.text);
    ASSERT_TRUE(st.has_value()) << c.text;
    EXPECT_EQ(st->pid, c.pid) << c.text;
    EXPECT_EQ(st->ppid, c.ppid) << c.text;
  }
  // In order: empty text, a pid that is not a number, no parent id, no parentheses round the name,
  // a negative pid, and a parent id that is not a number.
  for (const char* bad : {"", "abc (x) S 1", "12 (x) S", "12 x S 4", "-3 (x) S 1", "12 (x) S q"}) {
    EXPECT_FALSE(memory::parse_proc_stat(bad).has_value()) << bad;
  }
}

TEST(MemoryBreakdownParsers, RolesFromCommandLines) {
  struct Case {
    std::string cmdline;
    const char* role;
  };
  // A role needs a whole argument to match, and a utility process also needs the network sub-type.
  // The last row passes its length, 20, because a plain C string would end at the embedded NUL
  // after "x".
  const Case cases[] = {
      {args({"/usr/lib/qt6/libexec/QtWebEngineProcess", "--type=renderer", "--lang=zh-CN"}), "WebContent"},
      {args({"/usr/lib/qt6/libexec/QtWebEngineProcess", "--type=gpu-process", "--no-sandbox"}), "GPU"},
      {args({"QtWebEngineProcess", "--type=utility", "--utility-sub-type=network.mojom.NetworkService"}), "Networking"},
      {args({"QtWebEngineProcess", "--type=utility", "--utility-sub-type=storage.mojom.StorageService"}), ""},
      {args({"QtWebEngineProcess", "--type=zygote"}), ""},
      // A value that only mentions a role is not one.
      {args({"/bin/sh", "-c", "echo --type=renderer-ish"}), ""},
      {"", ""},
      // Without the trailing NUL (a truncated read) the last argument counts.
      {std::string("x\0--type=gpu-process", 20), "GPU"},
  };
  for (const Case& c : cases) EXPECT_EQ(memory::role_of_cmdline(c.cmdline), c.role);
}

// Captured from the desktop engine: the renderer is a fork of the zygote and
// keeps the zygote's command line.
TEST(MemoryBreakdownParsers, ForksOfTheZygoteAreRenderers) {
  // The two zygote texts differ in --no-zygote-sandbox, and that flag decides whether a fork with
  // the same text counts as a renderer.
  const std::string zygote = args({"/usr/lib/qt6/libexec/QtWebEngineProcess", "--type=zygote", "--no-sandbox",
                                   "--application-name=orvelle", "--lang=en"});
  const std::string plain_zygote = args({"/usr/lib/qt6/libexec/QtWebEngineProcess", "--type=zygote",
                                         "--no-zygote-sandbox", "--no-sandbox", "--application-name=orvelle"});
  const std::string host = args({"/opt/orvelle/orvelle"});
  struct Case {
    const std::string* cmdline;
    // The parent's command line is needed because a fork shows the same text as the zygote itself;
    // only the parent tells the two apart.
    const std::string* parent;
    const char* role;
  };
  const Case cases[] = {
      {&zygote, &zygote, "WebContent"},     // a fork of the sandbox zygote
      {&zygote, &host, ""},                 // the zygote itself
      {&plain_zygote, &host, ""},           // the other zygote
      {&plain_zygote, &plain_zygote, ""},   // a fork of the no-sandbox zygote: not told apart
  };
  for (const Case& c : cases) EXPECT_EQ(memory::role_of_process(*c.cmdline, *c.parent), c.role);
  // Roles on the command line itself still win.
  const std::string gpu = args({"QtWebEngineProcess", "--type=gpu-process"});
  // The parent is a zygote here, yet the process's own --type decides, so the fork rule must not
  // run first and answer WebContent.
  EXPECT_EQ(memory::role_of_process(gpu, zygote), "GPU");
}

TEST(MemoryBreakdownParsers, DescendantsFollowParentIdsThroughEveryLevel) {
  // 104 hangs three levels below 100 (104, 102, 101, 100). 300 names itself as parent, so it must
  // neither be listed as its own descendant nor cause an endless walk.
  const std::vector<ProcStat> all = {
      {1, 0}, {100, 1}, {101, 100}, {102, 101}, {103, 100}, {104, 102}, {200, 1}, {201, 200}, {300, 300},
  };
  // The result is in ascending pid order, not level by level, which would put 103 before 102.
  EXPECT_EQ(memory::descendants_of(all, 100), (std::vector<long>{101, 102, 103, 104}));
  EXPECT_TRUE(memory::descendants_of(all, 104).empty());
  EXPECT_TRUE(memory::descendants_of(all, 300).empty());
}

// Three of these lines count towards the footprint: 200704 + 10240 + 1024 = 211968 KiB, exactly
// 207 MiB. Rss, Pss and Pss_File are there to show that they are left out.
constexpr const char* kRollup =
    "56161ac82000-7fff4f733000 ---p 00000000 00:00 0                          [rollup]\n"
    "Rss:              412000 kB\n"
    "Pss:              300100 kB\n"
    "Pss_Anon:         200704 kB\n"
    "Pss_File:          99000 kB\n"
    "Pss_Shmem:         10240 kB\n"
    "Shared_Clean:       1532 kB\n"
    "SwapPss:            1024 kB\n"
    "Locked:                0 kB\n";

TEST(MemoryBreakdownParsers, FootprintIsAnonymousPlusSharedMemoryPlusSwap) {
  auto kib = memory::footprint_kib(kRollup);
  ASSERT_TRUE(kib.has_value());
  EXPECT_EQ(*kib, 200704u + 10240u + 1024u);
  EXPECT_EQ(memory::kib_to_mib(*kib), 207u);
  // Text with none of the counted fields gives no value rather than zero, so callers can tell
  // "unknown" from "uses nothing".
  EXPECT_FALSE(memory::footprint_kib("Rss: 12 kB\nPss: 10 kB\n").has_value());
  EXPECT_FALSE(memory::footprint_kib("").has_value());
  // Conversion rounds to the nearest MiB with halves going up: 511 KiB gives 0, 512 gives 1, and
  // 1535 (just under 1.5 MiB) still gives 1.
  EXPECT_EQ(memory::kib_to_mib(511), 0u);
  EXPECT_EQ(memory::kib_to_mib(512), 1u);
  EXPECT_EQ(memory::kib_to_mib(1535), 1u);
}

TEST(MemoryBreakdownParsers, MappingGroups) {
  struct Case {
    const char* path;
    const char* group;
  };
  // File paths shrink to their last component, with a trailing " (deleted)" removed but inner
  // spaces kept. Thread stacks join [stack], named anonymous regions join the unnamed ones, and
  // the three forms of shared memory share one group.
  const Case cases[] = {
      {"", "anonymous"},
      {"[heap]", "[heap]"},
      {"[stack]", "[stack]"},
      {"[stack:4711]", "[stack]"},
      {"[anon:partition_alloc]", "anonymous"},
      {"[vdso]", "[vdso]"},
      {"/memfd:shared_memory (deleted)", "memfd/shm"},
      {"/dev/shm/.org.chromium.Chromium.x1", "memfd/shm"},
      {"/SYSV00000000", "memfd/shm"},
      {"/usr/lib/x86_64-linux-gnu/libQt6WebEngineCore.so.6.4.2", "libQt6WebEngineCore.so.6.4.2"},
      {"/home/u/.cache/fonts/a cache.bin (deleted)", "a cache.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(memory::group_of_mapping(c.path), c.group) << c.path;
}

// A captured-style smaps text: two heap-like anonymous regions, the heap, a
// library mapped twice, a memfd, the stack and a vdso.
std::string smaps_entry(const char* header, int priv_dirty, int shared_dirty, int priv_clean, int shared_clean,
                        int lazy) {
  // Rss, Pss and Pss_Dirty are the same in every entry whatever the arguments, so group sizes can
  // only come from the private, shared and LazyFree lines.
  std::string s = std::string(header) + "\n";
  s += "Size:               " + std::to_string(priv_dirty + shared_dirty + priv_clean + shared_clean + 4) + " kB\n";
  s += "KernelPageSize:        4 kB\n";
  s += "Rss:                   8 kB\n";
  s += "Pss:                   8 kB\n";
  s += "Pss_Dirty:             0 kB\n";
  s += "Shared_Clean:       " + std::to_string(shared_clean) + " kB\n";
  s += "Shared_Dirty:       " + std::to_string(shared_dirty) + " kB\n";
  s += "Private_Clean:      " + std::to_string(priv_clean) + " kB\n";
  s += "Private_Dirty:      " + std::to_string(priv_dirty) + " kB\n";
  s += "LazyFree:           " + std::to_string(lazy) + " kB\n";
  s += "SwapPss:                0 kB\n";
  s += "THPeligible:           0\n";
  s += "VmFlags: rd wr mr mw me ac sd\n";
  return s;
}

// Nine regions that fold into seven groups: the two library mappings merge, and so do the unnamed
// region and the [anon:...] one.
std::string captured_smaps() {
  std::string s;
  s += smaps_entry("558d71b2d000-558d71b2f000 r--p 00000000 fe:00 247498     /usr/lib/libQt6Core.so.6", 0, 0, 8, 4096, 0);
  s += smaps_entry("558d71b2f000-558d71b35000 rw-p 00002000 fe:00 247498     /usr/lib/libQt6Core.so.6", 2048, 0, 0, 0, 0);
  s += smaps_entry("558d73000000-558d74000000 rw-p 00000000 00:00 0          [heap]", 30720, 0, 0, 0, 1024);
  // This header ends after the inode with no path, which is how an unnamed anonymous region
  // appears.
  s += smaps_entry("7f1000000000-7f1002000000 rw-p 00000000 00:00 0 ", 40960, 0, 0, 0, 2048);
  s += smaps_entry("7f1002000000-7f1003000000 rw-p 00000000 00:00 0          [anon:partition_alloc]", 10240, 0, 0, 0, 0);
  // The only entry with shared dirty pages; its group would show zero if private pages alone were
  // counted.
  s += smaps_entry("7f1003000000-7f1004000000 rw-s 00000000 00:01 88         /memfd:shared_memory (deleted)", 0, 5120, 0, 0, 0);
  s += smaps_entry("7ffd1000000-7ffd1021000 rw-p 00000000 00:00 0            [stack]", 132, 0, 0, 0, 0);
  s += smaps_entry("7ffd2000000-7ffd2002000 r-xp 00000000 00:00 0            [vdso]", 0, 0, 8, 0, 0);
  s += smaps_entry("7f2000000000-7f2000001000 r--p 00000000 fe:00 99         /usr/share/fonts/a.ttf", 0, 0, 1024, 0, 0);
  return s;
}

// Dirty size is private plus shared dirty. The reclaimable size is private plus shared clean plus
// LazyFree, which is why the heap shows 1024 and the library 8 + 4096.
TEST(MemoryBreakdownParsers, TopGroupsByDirtySize) {
  std::vector<Category> top = memory::top_categories(captured_smaps(), 5);
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[0].cat, "anonymous");
  EXPECT_EQ(top[0].dirty_kib, 40960u + 10240u);
  EXPECT_EQ(top[0].reclaim_kib, 2048u);
  EXPECT_EQ(top[1].cat, "[heap]");
  EXPECT_EQ(top[1].dirty_kib, 30720u);
  EXPECT_EQ(top[1].reclaim_kib, 1024u);
  EXPECT_EQ(top[2].cat, "memfd/shm");
  EXPECT_EQ(top[2].dirty_kib, 5120u);
  EXPECT_EQ(top[3].cat, "libQt6Core.so.6");
  EXPECT_EQ(top[3].dirty_kib, 2048u);
  EXPECT_EQ(top[3].reclaim_kib, 8u + 4096u);
  EXPECT_EQ(top[4].cat, "[stack]");
  // Fewer groups than the limit: all of them; equal sizes keep their order.
  std::vector<Category> all = memory::top_categories(captured_smaps(), 50);
  ASSERT_EQ(all.size(), 7u);
  // Both remaining groups have no dirty pages, and the reclaimable size does not break the tie:
  // [vdso] with 8 stays ahead of a.ttf with 1024 because it comes first in the text.
  EXPECT_EQ(all[5].cat, "[vdso]");
  EXPECT_EQ(all[6].cat, "a.ttf");
  EXPECT_TRUE(memory::top_categories("", 5).empty());
  // A field before any region header belongs to no group and is dropped.
  EXPECT_TRUE(memory::top_categories("Private_Dirty: 12 kB\n", 5).empty());
}

// A captured /proc tree: the host 100, a zygote 101 with a renderer 102
// below it, a GPU process 103, the network service 104, another utility
// 105, a renderer 106 that ended before its files could be read, and an
// unrelated renderer 200 of another program.
class FakeProc {
 public:
  explicit FakeProc(const fs::path& root) : root_(root) {}
  // A null rollup or an empty smaps leaves that file out altogether, which stands for a process
  // whose files can't be read.
  void add(long pid, long ppid, const std::string& cmdline, const char* rollup, const std::string& smaps) {
    const fs::path dir = root_ / std::to_string(pid);
    write_text(dir / "stat", std::to_string(pid) + " (proc) S " + std::to_string(ppid) + " 1 1 0 -1\n");
    write_text(dir / "cmdline", cmdline);
    if (rollup) write_text(dir / "smaps_rollup", rollup);
    if (!smaps.empty()) write_text(dir / "smaps", smaps);
  }

 private:
  fs::path root_;
};

TEST(MemoryBreakdownMeasure, HostAndItsWebEngineDescendantsWithTotals) {
  TempDir tmp;
  FakeProc proc(tmp.path());
  const std::string engine = "QtWebEngineProcess";
  proc.add(1, 0, args({"/sbin/init"}), kRollup, captured_smaps());
  proc.add(100, 1, args({"orvelle"}), kRollup, captured_smaps());
  proc.add(101, 100, args({engine.c_str(), "--type=zygote"}), kRollup, captured_smaps());
  proc.add(102, 101, args({engine.c_str(), "--type=renderer"}), "Pss_Anon: 102400 kB\nPss_Shmem: 0 kB\nSwapPss: 0 kB\n",
           captured_smaps());
  // Pss_Anon alone is enough for a footprint, with the absent fields counted as zero: 51200 / 1024
  // = 50.
  proc.add(103, 100, args({engine.c_str(), "--type=gpu-process"}), "Pss_Anon: 51200 kB\n", captured_smaps());
  // This rollup exists but holds no counted field, so the process keeps its row with an unknown
  // footprint.
  proc.add(104, 100, args({engine.c_str(), "--type=utility", "--utility-sub-type=network.mojom.NetworkService"}),
           "Rss: 100 kB\n", captured_smaps());
  proc.add(105, 100, args({engine.c_str(), "--type=utility", "--utility-sub-type=audio.mojom.AudioService"}), kRollup,
           captured_smaps());
  proc.add(106, 101, args({engine.c_str(), "--type=renderer"}), nullptr, "");
  proc.add(200, 1, args({engine.c_str(), "--type=renderer"}), kRollup, captured_smaps());
  // the desktop engine's way: a fork of the zygote, with the zygote's command line
  proc.add(107, 101, args({engine.c_str(), "--type=zygote"}), "Pss_Anon: 20480 kB\n", captured_smaps());
  // A folder whose name is not a number must be skipped, not parsed as a process.
  write_text(tmp.path() / "self" / "stat", "not a process folder");

  json b = memory::measure(tmp.path(), 100);
  ASSERT_TRUE(b["ok"].get<bool>());
  const json& procs = b["procs"];
  // Rows remain for 100, 102, 103, 104 and 107. The init process and 200 lie outside the host's
  // tree, 101 is the zygote itself, 105 has no listed role and 106 has no memory files. The host
  // comes first, then the others by pid.
  ASSERT_EQ(procs.size(), 5u) << b.dump();
  EXPECT_EQ(procs[0]["role"], "宿主");
  EXPECT_EQ(procs[0]["pid"], 100);
  EXPECT_EQ(procs[0]["footprintMB"], 207);
  EXPECT_EQ(procs[1]["role"], "WebContent");
  EXPECT_EQ(procs[1]["pid"], 102);
  EXPECT_EQ(procs[1]["footprintMB"], 100);
  EXPECT_EQ(procs[2]["role"], "GPU");
  EXPECT_EQ(procs[2]["footprintMB"], 50);
  EXPECT_EQ(procs[3]["role"], "Networking");
  // Null, not 0, marks the unknown figure, and the total below adds nothing for it.
  EXPECT_TRUE(procs[3]["footprintMB"].is_null());
  EXPECT_EQ(procs[4]["role"], "WebContent");
  EXPECT_EQ(procs[4]["pid"], 107);
  EXPECT_EQ(procs[4]["footprintMB"], 20);
  EXPECT_EQ(b["totalMB"], 207 + 100 + 50 + 20);
  for (const json& row : procs) {
    ASSERT_EQ(row["top"].size(), 5u);
    // Every process was given the same smaps text, so each row starts with 40960 + 10240 = 51200
    // KiB, or 50 MiB, dirty and 2048 KiB, or 2 MiB, reclaimable.
    EXPECT_EQ(row["top"][0], json({{"cat", "anonymous"}, {"dirtyMB", 50}, {"reclaimMB", 2}}));
  }
}

TEST(MemoryBreakdownMeasure, NoProcTreeGivesTheEmptyBreakdown) {
  TempDir tmp;
  // A missing root is not reported as an error: the answer is still ok, with no rows and a zero
  // total.
  json b = memory::measure(tmp.path() / "absent", 100);
  EXPECT_EQ(b, json({{"ok", true}, {"totalMB", 0}, {"procs", json::array()}}));
}

// The real /proc: this test process is the host; a child started with a
// renderer's argument is listed as WebContent; an unrelated process is not.
TEST(MemoryBreakdownMeasure, RealProcThroughTheDispatcher) {
  // With -c, the argument after the script becomes $0, so the shell accepts --type=renderer and it
  // still appears in the command line. The closing ":" keeps the shell from replacing itself with
  // sleep, which would lose that argument.
  const char* argv[] = {"/bin/sh", "-c", "sleep 30; :", "--type=renderer", nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  TempDir tmp;
  FakeHost host(tmp.path());
  QueueExecutor exec;
  Dispatcher d(host, exec);
  json found;
  // The child's command line is there once it has started: ask until it is
  // (for up to a minute: a busy machine starts it late).
  for (int i = 0; i < 1200; ++i) {
    // A fresh collector each round, so the check for exactly one answer holds on every try.
    Answers answers;
    d.handle("app_memory_breakdown", json::object(), answers.responder());
    // Runs the work queued on the executor before the answer is read.
    exec.run_all();
    ASSERT_EQ(answers.results.size(), 1u);
    ASSERT_TRUE(answers.results[0].ok) << answers.results[0].error;
    found = answers.results[0].value;
    // Two rows mean the host plus one descendant with a role, which here is the child.
    if (found["procs"].size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  // The figures are already in found, so the child can end before they are checked; waiting for it
  // leaves no zombie.
  int status = 0;
  ::waitpid(child, &status, 0);

  const json& procs = found["procs"];
  ASSERT_GE(procs.size(), 2u) << found.dump();
  EXPECT_EQ(procs[0]["role"], "宿主");
  EXPECT_EQ(procs[0]["pid"], static_cast<long>(::getpid()));
  EXPECT_TRUE(procs[0]["footprintMB"].is_number_unsigned());
  EXPECT_LE(procs[0]["top"].size(), 5u);
  bool child_listed = false;
  // The total must equal the sum of the rows as shown, each already rounded to MiB, so it is
  // compared exactly.
  std::uint64_t sum = 0;
  for (const json& row : procs) {
    if (row["pid"] == static_cast<long>(child)) {
      child_listed = true;
      EXPECT_EQ(row["role"], "WebContent");
    }
    // Rows with a null footprint are passed over, as they are in the total.
    if (row["footprintMB"].is_number_unsigned()) sum += row["footprintMB"].get<std::uint64_t>();
    EXPECT_NE(row["pid"], 1);
  }
  EXPECT_TRUE(child_listed) << found.dump();
  EXPECT_EQ(found["totalMB"].get<std::uint64_t>(), sum);
}

}  // namespace
}  // namespace orvelle
