// The resident-memory figures over captured /proc trees and over the real
// one (this test process and a child it starts).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvelle/dispatcher.hpp"
#include "orvelle/memory_watch.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

using testing::Answers;
using testing::FakeHost;
using testing::QueueExecutor;
using testing::TempDir;
using testing::write_text;

// A stat line with the given parent and resident pages; the command name
// holds a space and a ")" as real ones may.
std::string stat_line(long pid, const std::string& comm, long ppid, unsigned long rss) {
  return std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) +
         " 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 9 0 1234 200000000 " + std::to_string(rss) +
         " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(MemoryWatch, ParsesStatAndStatm) {
  auto f = memory::parse_stat_fields(stat_line(42, "Web Content) x", 7, 1500));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ppid, 7);
  EXPECT_EQ(f->rss_pages, 1500u);
  EXPECT_FALSE(memory::parse_stat_fields("42 (cut) S 7 1 1"));
  EXPECT_FALSE(memory::parse_stat_fields("no parenthesis"));
  EXPECT_EQ(memory::parse_statm_resident("51234 2048 300 10 0 900 0\n"), 2048u);
  EXPECT_FALSE(memory::parse_statm_resident("51234"));
  EXPECT_FALSE(memory::parse_statm_resident("x y"));
}

// host 100 → zygote 200 → renderer 300 (a grandchild) and 301; helper 110;
// 500 is an unrelated process, 600 a child of it; 700 has no readable stat.
TEST(MemoryWatch, TreeSumsTheHostAndEveryDescendant) {
  TempDir tmp;
  const auto root = tmp.path();
  auto proc = [&](long pid, long ppid, unsigned long rss) {
    write_text(root / std::to_string(pid) / "stat", stat_line(pid, "p" + std::to_string(pid), ppid, rss));
  };
  proc(1, 0, 5000);
  proc(100, 1, 1000);
  proc(110, 100, 10);
  proc(200, 100, 200);
  proc(300, 200, 3000);
  proc(301, 200, 40);
  proc(500, 1, 70000);
  proc(600, 500, 80000);
  std::filesystem::create_directories(root / "700");
  write_text(root / "self" / "statm", "9 1000 0 0 0 0 0\n");
  write_text(root / "net" / "stat", "not a process");

  const std::uint64_t page_kib = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  EXPECT_EQ(memory::tree_resident_kib(root, 100), (1000u + 10 + 200 + 3000 + 40) * page_kib);
  EXPECT_EQ(memory::tree_resident_kib(root, 300), 3000u * page_kib);
  EXPECT_EQ(memory::tree_resident_kib(root, 999), 0u);  // gone: nothing counted
  EXPECT_EQ(memory::self_resident_kib(root), 1000u * page_kib);
  EXPECT_FALSE(memory::tree_resident_kib(root / "missing", 100));
  EXPECT_EQ(memory::self_resident_kib(root / "missing"), 0u);
}

// The real /proc: the tree of this process with a child holding 64 MiB
// resident is at least that much larger than this process alone.
TEST(MemoryWatch, CommandsOnTheRealProcessTree) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::size_t size = 64u << 20;
    auto* block = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (block == MAP_FAILED) ::_exit(1);
    for (std::size_t i = 0; i < size; i += 4096) block[i] = 1;
    char b = 1;
    [[maybe_unused]] auto n = ::write(ready[1], &b, 1);
    ::pause();
    ::_exit(0);
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  TempDir tmp;
  FakeHost host(tmp.path());
  QueueExecutor exec;
  Dispatcher d(host, exec);
  Answers a;
  d.handle("app_memory_mb", json::object(), a.responder());
  d.handle("app_memory_tree_mb", json::object(), a.responder());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(a.results.size(), 2u);
  ASSERT_TRUE(a.results[0].ok && a.results[1].ok);
  const auto self = a.results[0].value.get<std::uint64_t>();
  const auto tree = a.results[1].value.get<std::uint64_t>();
  EXPECT_GT(self, 0u);
  EXPECT_GE(tree, self + 63);
}

}  // namespace
}  // namespace orvelle
