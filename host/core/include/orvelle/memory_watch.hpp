// app_memory_mb and app_memory_tree_mb: resident memory of the host and of
// the host with every process it started (the web engine's zygote,
// renderers and helpers), from /proc. Asked every few seconds on the event
// loop, so they read as little as they can: one small file per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "orvelle/command.hpp"
#include "orvelle/command_args.hpp"

namespace orvelle {

class HostApi;

namespace memory {

// From one /proc/<pid>/stat line: the parent id and the resident set in
// pages (fields 4 and 24). nullopt when the line is not of that form.
struct StatFields {
  long ppid = 0;
  std::uint64_t rss_pages = 0;
};
std::optional<StatFields> parse_stat_fields(std::string_view text);

// The resident pages of /proc/<pid>/statm (its second field).
std::optional<std::uint64_t> parse_statm_resident(std::string_view text);

// The resident set of `self` in KiB from <proc_root>/self/statm; 0 when it
// cannot be read.
std::uint64_t self_resident_kib(const std::filesystem::path& proc_root);

// The resident sets of `root` and of every process descending from it
// (breadth first over the parents in <proc_root>/<pid>/stat), summed in KiB.
// Processes that cannot be read are skipped; nullopt when the process list
// cannot be read at all.
std::optional<std::uint64_t> tree_resident_kib(const std::filesystem::path& proc_root, long root);

}  // namespace memory

CommandResult app_memory_mb_body(HostApi& host, const NoArgs& args);
CommandResult app_memory_tree_mb_body(HostApi& host, const NoArgs& args);

}  // namespace orvelle
