/*
 * Keeps a list of permitted files and folders and answers whether a path falls inside it. Grants
 * and questions both go through resolve, which follows links and removes dots, so they are
 * compared in the same form. check and check_entry resolve a path, hand it to verdict and return
 * the resolved path or a refusal. Callers should go on with that returned path, because it is the
 * one that was judged. The entries are guarded by a lock that readers share and add takes alone.
 */
#include "orvelle/fs_scope.hpp"

#include <system_error>


namespace orvelle {

namespace {

constexpr int kMaxLinkDepth = 40;

using PathResult = Expected<fs::path>;

bool is_missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// The system reads a path only up to a NUL byte: a path holding one would
// be checked as one place and used as another.
bool holds_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// Names and paths longer than the system takes are refused up front, with
// one text, instead of failing half-way (a folder chain half made).
constexpr size_t kMaxName = 255;   // NAME_MAX
constexpr size_t kMaxPath = 4095;  // PATH_MAX less its NUL

std::string length_refusal(const fs::path& p) {
  if (p.native().size() > kMaxPath) return kPathTooLong;
  for (const fs::path& part : p) {
    if (part.native().size() > kMaxName) return kNameTooLong;
  }
  return {};
}

// Walks the path name by name from the root, keeping resolved free of links. depth counts links
// nested in links, so 40 levels pass and the 41st is refused, which also ends a link loop. Missing
// names are no error: "/a/new/../b" without a "new" gives "/a/b".
PathResult resolve(const fs::path& p, int depth) {
  if (holds_nul(p)) return PathResult::failure(kNulRefusal);
  if (std::string r = length_refusal(p); !r.empty()) return PathResult::failure(r + "：" + p.string().substr(0, 200) + "…");
  if (!p.is_absolute()) return PathResult::failure("路径必须是绝对路径：" + p.string());
  if (depth > kMaxLinkDepth) return PathResult::failure("符号链接层数过多：" + p.string());

  fs::path resolved = p.root_path();
  // Names below the deepest existing folder: they do not exist, so they hold
  // no links and a ".." among them only drops the name before it.
  std::vector<fs::path> tail;
  for (const fs::path& part : p.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!tail.empty()) {
        tail.pop_back();
      } else {
        resolved = resolved.parent_path();
      }
      continue;
    }
    if (!tail.empty()) {
      tail.push_back(part);
      continue;
    }
    fs::path candidate = resolved / part;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(candidate, ec);
    // A missing name can show as an error code or, below, as the type not_found; either one starts
    // the tail. Another error, such as a lack of permission, is refused, because the name could be
    // a link nobody can see.
    if (ec) {
      if (!is_missing(ec)) return PathResult::failure(ec.message() + "：" + candidate.string());
      tail.push_back(part);
      continue;
    }
    if (st.type() == fs::file_type::not_found) {
      tail.push_back(part);
      continue;
    }
    if (fs::is_symlink(st)) {
      fs::path target = fs::read_symlink(candidate, ec);
      if (ec) return PathResult::failure(ec.message() + "：" + candidate.string());
      // A relative target counts from the folder that holds the link: "../c" in "/a/b" leads to
      // "/a/c".
      if (target.is_relative()) target = resolved / target;
      PathResult r = resolve(target, depth + 1);
      if (!r) return r;
      resolved = r.value();
    } else {
      resolved = std::move(candidate);
    }
  }
  for (const fs::path& name : tail) resolved /= name;
  return PathResult::success(std::move(resolved));
}

// Drops trailing separators ("/a/b/" -> "/a/b"); the root stays.
fs::path without_trailing_separator(fs::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

PathResult canonical_path(const fs::path& p) { return resolve(p, 0); }

// Resolves the parent but keeps the last name, so a link is judged by where it lies and not by
// where it points. A last name of "." or ".." cannot be kept like that, so the whole path is
// resolved.
PathResult canonical_entry_path(const fs::path& p) {
  if (holds_nul(p)) return PathResult::failure(kNulRefusal);
  if (std::string r = length_refusal(p); !r.empty()) return PathResult::failure(r + "：" + p.string().substr(0, 200) + "…");
  if (!p.is_absolute()) return PathResult::failure("路径必须是绝对路径：" + p.string());
  fs::path q = without_trailing_separator(p);
  fs::path name = q.filename();
  if (name.empty() || name == "." || name == "..") return resolve(q, 0);
  PathResult parent = resolve(q.parent_path(), 0);
  if (!parent) return parent;
  return PathResult::success(parent.value() / name);
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  const std::string& in = inner.native();
  const std::string& out = outer.native();
  if (in == out) return true;
  if (in.size() <= out.size() || in.compare(0, out.size(), out) != 0) return false;
  // A shared prefix is not enough: "/a/bc" begins with "/a/b", but the next character is c and not
  // a slash. An outer that ends in a slash, as the root does, needs no such look.
  return out.back() == '/' || in[out.size()] == '/';
}

Status FsScope::add(const fs::path& p, Entry::Kind kind) {
  PathResult c = canonical_path(p);
  if (!c) return status_error(c.error());
  // Taken after canonical_path, so readers are not held up while the disk is asked.
  std::unique_lock lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.kind == kind && e.path == c.value()) return status_ok();
  }
  entries_.push_back({c.value(), kind});
  return status_ok();
}

Status FsScope::allow_dir(const fs::path& dir, bool recursive) {
  return add(dir, recursive ? Entry::DirRecursive : Entry::Dir);
}

Status FsScope::allow_file(const fs::path& file) { return add(file, Entry::File); }

bool FsScope::allows(const fs::path& c) const {
  std::shared_lock lock(mutex_);
  for (const Entry& e : entries_) {
    switch (e.kind) {
      case Entry::File:
        if (c == e.path) return true;
        break;
      case Entry::Dir:
        // Covers the folder and what lies directly in it: with "/a" granted, "/a/x" passes and
        // "/a/x/y" does not.
        if (c == e.path || c.parent_path() == e.path) return true;
        break;
      case Entry::DirRecursive:
        if (path_within(c, e.path)) return true;
        break;
    }
  }
  return false;
}

PathResult FsScope::verdict(const fs::path& original, PathResult canon) const {
  if (!canon) return canon;
  if (!allows(canon.value())) return PathResult::failure("路径不在允许的范围内：" + original.string());
  return canon;
}

PathResult FsScope::check(const fs::path& p) const {
  if (holds_nul(p)) return PathResult::failure(kNulRefusal);
  if (!p.is_absolute()) return PathResult::failure("路径不在允许的范围内（必须是绝对路径）：" + p.string());
  return verdict(p, canonical_path(p));
}

PathResult FsScope::check_entry(const fs::path& p) const {
  if (holds_nul(p)) return PathResult::failure(kNulRefusal);
  if (!p.is_absolute()) return PathResult::failure("路径不在允许的范围内（必须是绝对路径）：" + p.string());
  return verdict(p, canonical_entry_path(p));
}

}  // namespace orvelle
