// app_memory_breakdown over /proc. Runs as one task on the blocking pool:
// reading the smaps of a renderer walks thousands of mappings.
#include "orvelle/memory_breakdown.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <system_error>
#include <unordered_map>

#include "orvelle/command_bodies.hpp"

namespace orvelle {

namespace fs = std::filesystem;

namespace memory {

namespace {

// Builds a JSON report on the memory of a root process and its descendants, read as text from a
// proc directory. measure lists the stat files, walks the parent links down from the root, derives
// a role from each command line and makes a row for each process with a role. In a row the
// footprint comes from smaps_rollup and the largest mapping groups from smaps, both through the
// same line and field parsers. Sizes stay in KiB while they are summed within a process and become
// MiB only for output. Processes can end between two reads, so a failed read drops a row or a
// value, not the report.
constexpr std::size_t kMaxProcFile = 64u << 20;  // a smaps text far above any real one

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The whole trimmed text must be one decimal number: "12" and "-3" parse, while "12a", "+5" and an
// empty text do not. Callers check the sign themselves.
bool parse_long(std::string_view s, long& out) {
  s = trim(s);
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && p == end;
}

// Files of /proc report a size of 0 and are produced as they are read, so
// they are read to their end in pieces.
std::optional<std::string> read_proc_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The cap is tested after the append, so the text can pass it by up to one 64 KiB piece. What
    // was read so far is still returned and may end in the middle of a line.
    if (out.size() > kMaxProcFile) break;
  }
  ::close(fd);
  return out;
}

// Calls fn(line) for each line of the text (without its line break).
template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    fn(line);
    if (nl == std::string_view::npos) break;
    // The break is removed with its line, so a text that ends in a line break yields no extra
    // empty line.
    text.remove_prefix(nl + 1);
  }
}

// "Name:   1234 kB" → name and KiB; false for other lines.
bool field_kib(std::string_view line, std::string_view& name, std::uint64_t& kib) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  name = line.substr(0, colon);
  // This check also turns away mapping headers: their first colon comes after the address range,
  // whose dash and following spaces are not allowed in a name.
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  std::string_view rest = trim(line.substr(colon + 1));
  std::size_t sp = rest.find(' ');
  std::string_view num = sp == std::string_view::npos ? rest : rest.substr(0, sp);
  if (num.empty()) return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || p != num.data() + num.size()) return false;
  std::string_view unit = sp == std::string_view::npos ? std::string_view() : trim(rest.substr(sp + 1));
  // Values without this unit are refused, so callers can add what they get as KiB without looking
  // at the unit.
  if (unit != "kB") return false;
  kib = v;
  return true;
}

bool is_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A mapping's header line: "start-end perms offset dev inode [path]".
// Answers the path field (possibly empty) or nullopt for other lines.
std::optional<std::string_view> mapping_path(std::string_view line) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view range = line.substr(0, sp);
  std::size_t dash = range.find('-');
  // Both sides of the dash must be hex digits: "7f00-7f10" passes, while the first word of a field
  // line, such as "Rss:", has no dash.
  if (dash == std::string_view::npos || !is_hex(range.substr(0, dash)) || !is_hex(range.substr(dash + 1))) return std::nullopt;
  // Skip perms, offset, dev and inode.
  std::string_view rest = line.substr(sp);
  // Each pass drops leading spaces and then one word. A line that ends right after the inode
  // leaves an empty path, and one that ends before dev is no header.
  for (int field = 0; field < 4; ++field) {
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
    std::size_t end = rest.find(' ');
    if (rest.empty()) return field == 3 ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Only the ends are trimmed, so a path with spaces inside stays whole.
  return trim(rest);
}

}  // namespace

// The command name may itself hold spaces and parentheses, so it is bounded by the first " (" and
// the last ")". In "42 (a) b) S 7 7" the pid is 42, the rest starts at "S" and the parent is 7. A
// parent of 0 is accepted, a pid of 0 is not.
std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  std::size_t open = text.find(" (");
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  if (!parse_long(text.substr(0, open), st.pid) || st.pid <= 0) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // " S ppid ..."
  rest = trim(rest);
  std::size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  rest = rest.substr(sp + 1);
  std::size_t sp2 = rest.find(' ');
  if (!parse_long(sp2 == std::string_view::npos ? rest : rest.substr(0, sp2), st.ppid) || st.ppid < 0) return std::nullopt;
  return st;
}

// Arguments are separated by NUL bytes and compared whole, so a switch inside a longer argument
// does not count. The two utility switches may come in either order, so they are noted as flags
// and judged after the loop. A utility process of another sub-type gets an empty role.
std::string role_of_cmdline(std::string_view cmdline) {
  bool utility = false;
  bool network = false;
  std::string role;
  std::size_t start = 0;
  // Start may equal the size after a trailing NUL; that gives one last empty argument, which
  // matches nothing and ends the loop.
  while (start <= cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    std::string_view arg = cmdline.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (arg == "--type=renderer") role = "WebContent";
    else if (arg == "--type=gpu-process") role = "GPU";
    else if (arg == "--type=utility") utility = true;
    else if (arg == "--utility-sub-type=network.mojom.NetworkService") network = true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!role.empty()) return role;
  return utility && network ? "Networking" : std::string();
}

namespace {
bool has_arg(std::string_view cmdline, std::string_view want) {
  std::size_t start = 0;
  while (start <= cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (cmdline.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == want) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}
}  // namespace

// When its own switches give no role, a process with a zygote command line counts as WebContent if
// its parent is a zygote too and that parent lacks --no-zygote-sandbox. A zygote started by some
// other process gets no role, and neither does one whose parent's command line is passed in empty.
std::string role_of_process(std::string_view cmdline, std::string_view parent_cmdline) {
  std::string role = role_of_cmdline(cmdline);
  if (!role.empty()) return role;
  if (has_arg(cmdline, "--type=zygote") && has_arg(parent_cmdline, "--type=zygote") &&
      !has_arg(parent_cmdline, "--no-zygote-sandbox")) {
    return "WebContent";
  }
  return std::string();
}

// Indexes the processes by parent, then walks down from root. The answer leaves out root itself
// and is sorted by pid, so its order does not depend on the directory listing.
std::vector<long> descendants_of(const std::vector<ProcStat>& all, long root) {
  std::unordered_map<long, std::vector<long>> children;
  for (const ProcStat& p : all) {
    if (p.pid != p.ppid) children[p.ppid].push_back(p.pid);
  }
  std::vector<long> out;
  std::vector<long> todo{root};
  std::unordered_map<long, bool> seen{{root, true}};
  while (!todo.empty()) {
    long pid = todo.back();
    todo.pop_back();
    auto it = children.find(pid);
    if (it == children.end()) continue;
    for (long c : it->second) {
      // The list is not taken at one instant, so reused pids could link into a loop. Marking each
      // pid when first met, root included, ends the walk and keeps duplicates out.
      if (seen[c]) continue;
      seen[c] = true;
      out.push_back(c);
      todo.push_back(c);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sums three proportional sizes: Pss_Anon 2048, Pss_Shmem 512 and SwapPss 256 give 2816. The flag
// tells a text without these fields, which answers nullopt, from a true sum of 0.
std::optional<std::uint64_t> footprint_kib(std::string_view smaps_text) {
  std::uint64_t sum = 0;
  bool any = false;
  each_line(smaps_text, [&](std::string_view line) {
    std::string_view name;
    std::uint64_t kib = 0;
    if (!field_kib(line, name, kib)) return;
    if (name == "Pss_Anon" || name == "Pss_Shmem" || name == "SwapPss") {
      sum += kib;
      any = true;
    }
  });
  if (!any) return std::nullopt;
  return sum;
}

// Maps a path to the label its sizes are summed under. Files are labelled by base name alone, so
// equal names in different folders share a group.
std::string group_of_mapping(std::string_view path) {
  path = trim(path);
  if (path.empty()) return "anonymous";
  if (path.front() == '[') {
    if (path == "[heap]") return "[heap]";
    if (path.rfind("[stack", 0) == 0) return "[stack]";
    if (path.rfind("[anon", 0) == 0) return "anonymous";
    return std::string(path);
  }
  // Tested before base names are taken, so shared memory objects land in one group whatever their
  // own names are.
  if (path.rfind("/memfd:", 0) == 0 || path.rfind("/dev/shm/", 0) == 0 || path.rfind("/SYSV", 0) == 0) return "memfd/shm";
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds this suffix once a mapped file is unlinked. Without the cut, "/usr/lib/libx.so
  // (deleted)" would form a group apart from "libx.so".
  if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.empty() ? std::string(path) : std::string(base);
}

std::vector<Category> top_categories(std::string_view smaps_text, std::size_t limit) {
  std::vector<Category> groups;
  std::map<std::string, std::size_t> index;
  Category* current = nullptr;
  each_line(smaps_text, [&](std::string_view line) {
    if (auto path = mapping_path(line)) {
      std::string g = group_of_mapping(*path);
      auto it = index.find(g);
      if (it == index.end()) {
        it = index.emplace(g, groups.size()).first;
        groups.push_back(Category{g, 0, 0});
      }
      // Set again at each header because the push_back above may move the elements. Field lines do
      // not grow the vector, so the pointer holds until the next header.
      current = &groups[it->second];
      return;
    }
    if (!current) return;
    std::string_view name;
    std::uint64_t kib = 0;
    if (!field_kib(line, name, kib)) return;
    // These fields count shared pages in full, unlike the proportional sizes in the footprint, so
    // the groups need not add up to it.
    if (name == "Private_Dirty" || name == "Shared_Dirty") current->dirty_kib += kib;
    else if (name == "Private_Clean" || name == "Shared_Clean" || name == "LazyFree") current->reclaim_kib += kib;
  });
  // Largest dirty first; equal sizes keep their first-seen order (the
  // position is the tie-break, so a plain sort is stable here).
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (groups[a].dirty_kib != groups[b].dirty_kib) return groups[a].dirty_kib > groups[b].dirty_kib;
    return a < b;
  });
  std::vector<Category> out;
  out.reserve(std::min(limit, order.size()));
  for (std::size_t i = 0; i < order.size() && out.size() < limit; ++i) out.push_back(std::move(groups[order[i]]));
  return out;
}

// Rounds to the nearest MiB: 511 KiB gives 0, 1535 gives 1 and 1536 gives 2.
std::uint64_t kib_to_mib(std::uint64_t kib) { return (kib + 512) / 1024; }

namespace {

std::vector<ProcStat> list_processes(const fs::path& proc_root) {
  std::vector<ProcStat> out;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    long pid = 0;
    // Keeps names that are wholly a positive number, which leaves out entries such as "self" and
    // "meminfo".
    if (!parse_long(name, pid) || pid <= 0) continue;
    // A process may end between the listing and the read: it is skipped.
    auto text = read_proc_file(it->path() / "stat");
    if (!text) continue;
    if (auto st = parse_proc_stat(*text); st && st->pid == pid) out.push_back(*st);
  }
  return out;
}

// One row, or nullopt when the process can no longer be read.
std::optional<json> row_of(const fs::path& proc_root, long pid, const std::string& role) {
  const fs::path dir = proc_root / std::to_string(pid);
  auto smaps = read_proc_file(dir / "smaps");
  if (!smaps) return std::nullopt;
  auto rollup = read_proc_file(dir / "smaps_rollup");
  // Per-mapping smaps lack Pss_Anon: the footprint comes from the rollup
  // only, and is unknown (null) without it.
  std::optional<std::uint64_t> kib = rollup ? footprint_kib(*rollup) : std::nullopt;
  json top = json::array();
  for (const Category& c : top_categories(*smaps, 5)) {
    top.push_back({{"cat", c.cat}, {"dirtyMB", kib_to_mib(c.dirty_kib)}, {"reclaimMB", kib_to_mib(c.reclaim_kib)}});
  }
  json row = {{"role", role}, {"pid", pid}, {"footprintMB", nullptr}, {"top", std::move(top)}};
  if (kib) row["footprintMB"] = kib_to_mib(*kib);
  return row;
}

}  // namespace

json measure(const fs::path& proc_root, long self) {
  json procs = json::array();
  std::uint64_t total = 0;
  auto add = [&](long pid, const std::string& role) {
    auto row = row_of(proc_root, pid, role);
    if (!row) return;
    // Adds the rounded row values, so the total matches the rows shown. A row with a null
    // footprint stays in the list and adds nothing.
    if ((*row)["footprintMB"].is_number_unsigned()) total += (*row)["footprintMB"].get<std::uint64_t>();
    procs.push_back(std::move(*row));
  };
  // The root comes first and has a fixed role, so its command line is not needed.
  add(self, "宿主");
  const std::vector<ProcStat> all = list_processes(proc_root);
  std::unordered_map<long, long> parent;
  for (const ProcStat& p : all) parent[p.pid] = p.ppid;
  for (long pid : descendants_of(all, self)) {
    auto cmdline = read_proc_file(proc_root / std::to_string(pid) / "cmdline");
    if (!cmdline) continue;
    std::string parent_cmdline;
    if (auto it = parent.find(pid); it != parent.end()) {
      if (auto pc = read_proc_file(proc_root / std::to_string(it->second) / "cmdline")) parent_cmdline = *pc;
    }
    std::string role = role_of_process(*cmdline, parent_cmdline);
    // A process without a role is left out of the rows and the total, but its descendants are
    // still visited, since the walk covered them already.
    if (!role.empty()) add(pid, role);
  }
  return json{{"ok", true}, {"totalMB", total}, {"procs", std::move(procs)}};
}

}  // namespace memory

CommandResult app_memory_breakdown_body(HostApi&, const NoArgs&) {
  return CommandResult::success(memory::measure("/proc", static_cast<long>(::getpid())));
}

}  // namespace orvelle
