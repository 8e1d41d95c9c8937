// Resident memory of the host and its process tree from /proc.
#include "orvelle/memory_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <vector>

namespace orvelle {

namespace memory {

namespace {

// Measures resident memory from proc files, for one process through self/statm or for a whole
// process tree through the stat file of each process. Both files count in pages, so sums stay in
// pages and are multiplied by the page size at the end. The tree walk first takes a list of all
// readable processes, then follows parent links down from the root. The command bodies turn KiB
// into whole MiB and report 0 when nothing could be read.
std::uint64_t page_kib() {
  static const std::uint64_t kib = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::uint64_t>(p) / 1024 : 4;
  }();
  return kib;
}

// Reads a small /proc file (stat, statm) into `buf`; answers its length or
// -1. These files are a few hundred bytes; what does not fit is not needed.
ssize_t read_small(int dirfd, const char* rel, char* buf, std::size_t cap) {
  int fd = ::openat(dirfd, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buf, cap);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n;
}

template <class T>
bool parse_num(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The first character must be 1 to 9, which rules out "0", signs and an empty name before parsing;
// "12ab" then fails because the whole name must be a number.
bool is_pid_name(const char* name, long& pid) {
  if (name[0] < '1' || name[0] > '9') return false;
  return parse_num(std::string_view(name), pid);
}

}  // namespace

std::optional<StatFields> parse_stat_fields(std::string_view text) {
  // The command name may hold spaces and ")": fields follow the last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // rest: " state ppid pgrp ..." — field 3 is the first after ")".
  StatFields f;
  // Counting starts at 2 because the pid and the command name come before the last ")". In " S 7
  // ..." the state becomes field 3 and the parent 7 field 4; the resident page count is field 24,
  // where the loop stops.
  int field = 2;
  bool have_ppid = false, have_rss = false;
  std::size_t i = 0;
  while (i < rest.size() && field < 24) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j == i) break;
    ++field;
    const std::string_view tok = rest.substr(i, j - i);
    if (field == 4) have_ppid = parse_num(tok, f.ppid);
    if (field == 24) have_rss = parse_num(tok, f.rss_pages);
    i = j;
  }
  // Text cut short before field 24 is refused, so a resident size is not taken as 0 by mistake.
  if (!have_ppid || !have_rss) return std::nullopt;
  return f;
}

// Takes the second number: "5000 1200 300" gives 1200 pages.
std::optional<std::uint64_t> parse_statm_resident(std::string_view text) {
  const std::size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(sp + 1);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  std::uint64_t v = 0;
  if (!parse_num(rest.substr(0, end), v)) return std::nullopt;
  return v;
}

std::uint64_t self_resident_kib(const std::filesystem::path& proc_root) {
  int dir = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  char buf[256];
  const ssize_t n = read_small(dir, "self/statm", buf, sizeof buf);
  ::close(dir);
  if (n <= 0) return 0;
  auto pages = parse_statm_resident(std::string_view(buf, static_cast<std::size_t>(n)));
  // With 4 KiB pages, 1200 pages give 4800 KiB.
  return pages ? *pages * page_kib() : 0;
}

std::optional<std::uint64_t> tree_resident_kib(const std::filesystem::path& proc_root, long root) {
  DIR* d = ::opendir(proc_root.c_str());
  if (!d) return std::nullopt;
  // This descriptor belongs to the directory stream and is closed with it, so it must not be
  // closed separately or used after closedir.
  const int dirfd = ::dirfd(d);
  // Every process's parent and resident set, read once.
  struct Entry {
    long pid;
    StatFields f;
  };
  std::vector<Entry> all;
  all.reserve(1024);
  char buf[1024];
  char rel[32];
  while (dirent* e = ::readdir(d)) {
    long pid = 0;
    if (!is_pid_name(e->d_name, pid)) continue;
    std::snprintf(rel, sizeof rel, "%ld/stat", pid);
    const ssize_t n = read_small(dirfd, rel, buf, sizeof buf);
    if (n <= 0) continue;  // gone meanwhile, or not readable
    if (auto f = parse_stat_fields(std::string_view(buf, static_cast<std::size_t>(n)))) all.push_back({pid, *f});
  }
  ::closedir(d);

  std::unordered_map<long, std::vector<std::size_t>> children;
  std::optional<std::size_t> root_at;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].pid == root) root_at = i;
    // Holds positions in the list rather than pids, so the walk reaches each child's page count
    // without a search.
    children[all[i].f.ppid].push_back(i);
  }
  std::uint64_t pages = 0;
  // The root is counted here, not in the walk. If it is missing from the list, its children are
  // still summed.
  if (root_at) pages += all[*root_at].f.rss_pages;
  std::deque<long> queue{root};
  // Stat files are read one after another, so reused pids could link into a loop. Each step takes
  // one from this budget, which bounds the walk by the number of processes listed.
  std::size_t guard = all.size();
  while (!queue.empty() && guard-- > 0) {
    const long p = queue.front();
    queue.pop_front();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (std::size_t i : it->second) {
      // Keeps the root from being counted a second time if it shows up below itself.
      if (all[i].pid == root) continue;
      pages += all[i].f.rss_pages;
      queue.push_back(all[i].pid);
    }
  }
  return pages * page_kib();
}

}  // namespace memory

CommandResult app_memory_mb_body(HostApi&, const NoArgs&) {
  // The shift rounds down: 2047 KiB gives 1.
  return CommandResult::success(memory::self_resident_kib("/proc") >> 10);
}

CommandResult app_memory_tree_mb_body(HostApi&, const NoArgs&) {
  const auto kib = memory::tree_resident_kib("/proc", static_cast<long>(::getpid()));
  // An unreadable proc folder is reported as 0, not as a failure.
  return CommandResult::success(kib ? (*kib >> 10) : 0);
}

}  // namespace orvelle
