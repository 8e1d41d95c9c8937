// app_memory_breakdown: how much memory the application's processes use, by
// process and by mapping group, read from /proc. The host process and its
// descendants (parent ids from /proc/<pid>/stat) are measured; the web
// engine's helpers get their role from their command line. The parsers are
// pure functions over the files' texts so that captured texts test them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/command.hpp"
#include "orvelle/command_args.hpp"

namespace orvelle {

class HostApi;

namespace memory {

struct ProcStat {
  long pid = 0;
  long ppid = 0;
};

// One line of /proc/<pid>/stat: "pid (comm) state ppid ...". The command
// name may hold spaces and parentheses, so the fields after it are found
// from the last ")". nullopt when the text is not of that form.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The role of a process from its command line (arguments separated by NUL
// bytes, as /proc/<pid>/cmdline holds them): "WebContent" for a renderer,
// "GPU" for the GPU process, "Networking" for the network service; empty for
// every other process (zygotes, other utilities, unrelated programs).
std::string role_of_cmdline(std::string_view cmdline);

// The role of a process from its own command line and its parent's. The
// web engine's zygote forks renderers without giving them a command line of
// their own: a "--type=zygote" process whose parent is the (sandbox) zygote
// is a renderer, "WebContent". Forks of the zygote started with
// "--no-zygote-sandbox" (utilities, GPU) are not told apart and are left out.
std::string role_of_process(std::string_view cmdline, std::string_view parent_cmdline);

// The pids below `root` (children, their children, ...) in ascending order.
std::vector<long> descendants_of(const std::vector<ProcStat>& all, long root);

// The footprint of a process in KiB from /proc/<pid>/smaps_rollup:
// Pss_Anon + Pss_Shmem + SwapPss. nullopt when none of the three fields is
// present.
std::optional<std::uint64_t> footprint_kib(std::string_view smaps_text);

struct Category {
  std::string cat;
  std::uint64_t dirty_kib = 0;    // Private_Dirty + Shared_Dirty
  std::uint64_t reclaim_kib = 0;  // Private_Clean + Shared_Clean + LazyFree
};

// The group a mapping of /proc/<pid>/smaps belongs to, from its path field:
// "[heap]", "[stack]", "anonymous", "memfd/shm", another bracketed name as it
// is, else the file's base name.
std::string group_of_mapping(std::string_view path);

// Every group of /proc/<pid>/smaps with its sizes, largest dirty first
// (equal sizes keep their first-seen order), at most `limit` of them.
std::vector<Category> top_categories(std::string_view smaps_text, std::size_t limit = 5);

// KiB to whole MiB, rounded half up.
std::uint64_t kib_to_mib(std::uint64_t kib);

// The whole measurement over a /proc tree (the real one, or a captured tree
// in tests) for the host process `self`: {ok, totalMB, procs}.
json measure(const std::filesystem::path& proc_root, long self);

}  // namespace memory

CommandResult app_memory_breakdown_body(HostApi& host, const NoArgs& args);

}  // namespace orvelle
