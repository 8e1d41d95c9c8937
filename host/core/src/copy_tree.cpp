// copy_tree: copies the data directory to a new, empty place (the file store
// moves its data this way). Runs on a blocking worker, not on the event loop.
//
// The source is walked through descriptors: each folder is opened from the
// one above it with no link followed, each file opened where it was listed,
// and only regular files are copied. A folder or file swapped for a link
// while the copy runs is skipped like any link, and a named pipe never
// blocks the copy.
//
// A copy in progress is marked in its target: the mark is written (and
// synced) before the first file and removed after the last. Its first lines
// name the copy and its source; then comes one line for every folder and
// file the copy is about to make, written before it is made. A target that
// still holds the mark is a copy that was cut off (a kill, a power loss): it
// only looks complete. A new copy from the same source removes exactly what
// the mark lists and starts again. Anything else in the target is not
// touched: files the user put there, or everything when the mark does not
// say what it wrote (an older program's mark, another source's, one placed
// there). The copy then answers a refusal beginning kUnfinishedCopyRefusal
// and the page asks the user, who may have the target emptied
// (`clearTarget`).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "fs_util.hpp"
#include "orvelle/command_bodies.hpp"
#include "orvelle/grants.hpp"
#include "orvelle/host_api.hpp"
#include "orvelle/safe_open.hpp"
#include "orvelle/utf8.hpp"

namespace orvelle {

namespace fs = std::filesystem;

namespace {

using safe_open::Opened;
using safe_open::Want;

// One copy at a time: two copies into one target would mix their files.
std::mutex g_copy_mutex;

// The mark of a copy in progress, at the top of its target. The copy itself
// never carries one over.
constexpr const char* kCopyMark = ".orvelle-copy-unfinished";
// Its first line. An older program wrote only the source's path.
constexpr std::string_view kMarkHeader = "orvelle-copy 2\n";
constexpr std::string_view kSourceTag = "source ";

// Names and paths in the mark: one per line, "\" and line feeds escaped.
std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    if (s[i] == '\\') out.push_back('\\');
    else if (s[i] == 'n') out.push_back('\n');
    else return std::nullopt;
  }
  return out;
}

// One folder ('d') or file ('f') of the copy, relative to the target.
struct Made {
  char kind;
  std::string rel;
};

// What a mark says: the source, and what the copy made, in order.
struct MarkInfo {
  std::string source;
  std::vector<Made> made;
};

// A relative path the mark may name: plain names only, never climbing out.
bool plain_relative(const std::string& rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string_view part(rel.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The mark as this program writes it, or nothing when it cannot be read or
// does not say what it wrote. A last line cut by a kill is left out; any
// other line that does not read is the sign of a mark that is not ours.
std::optional<MarkInfo> read_mark(const fs::path& mark) {
  Opened o = safe_open::open_no_links(mark, Want::ReadFile);
  if (!o.fd) return std::nullopt;
  auto text = detail::read_fd_bytes(o.fd.get(), static_cast<std::uint64_t>(o.size));
  if (!text) return std::nullopt;
  std::string_view s = text.value();
  if (!s.starts_with(kMarkHeader)) return std::nullopt;
  s.remove_prefix(kMarkHeader.size());
  MarkInfo info;
  bool first = true;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    if (nl == std::string_view::npos) break;  // cut off while it was written
    const std::string_view line = s.substr(0, nl);
    s.remove_prefix(nl + 1);
    if (first) {
      if (!line.starts_with(kSourceTag)) return std::nullopt;
      auto source = unescaped(line.substr(kSourceTag.size()));
      if (!source) return std::nullopt;
      info.source = *source;
      first = false;
      continue;
    }
    if (line.size() < 3 || (line[0] != 'd' && line[0] != 'f') || line[1] != ' ') return std::nullopt;
    auto rel = unescaped(line.substr(2));
    if (!rel || !plain_relative(*rel)) return std::nullopt;
    info.made.push_back({line[0], *rel});
  }
  if (first) return std::nullopt;
  return info;
}

// Removes what a copy made inside `dst`, as listed: its files (only regular
// files, none reached through a link), then its folders that are empty
// after that, deepest first. What is missing already is fine.
void remove_made(const fs::path& dst, const std::vector<Made>& made) {
  auto remove_one = [&](const Made& m) {
    const fs::path rel(m.rel);
    Opened parent = safe_open::open_no_links(dst / rel.parent_path(), Want::ListDir);
    if (!parent.fd) return;
    const std::string name = rel.filename().string();
    struct ::stat st {};
    if (::fstatat(parent.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (m.kind == 'f' && S_ISREG(st.st_mode)) ::unlinkat(parent.fd.get(), name.c_str(), 0);
    if (m.kind == 'd' && S_ISDIR(st.st_mode)) ::unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR);
  };
  for (const Made& m : made) {
    if (m.kind == 'f') remove_one(m);
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (it->kind == 'd') remove_one(*it);
  }
}

// The names in `dir` other than the mark, sorted (an empty list when it
// cannot be listed).
std::vector<std::string> names_besides_mark(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name != kCopyMark) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string unfinished_with_others(const std::vector<std::string>& names) {
  std::string shown;
  for (size_t i = 0; i < names.size() && i < 5; ++i) {
    if (i) shown += "、";
    shown += lossy_utf8(names[i]);
  }
  if (names.size() > 5) shown += " 等";
  return std::string(kUnfinishedCopyRefusal) + "，还有 " + std::to_string(names.size()) + " 项不是它写入的：" + shown;
}

// The lines a copy adds to its mark as it goes, each before the entry it
// names is made.
class MarkLog {
 public:
  explicit MarkLog(int fd) : fd_(fd) {}
  Status add(char kind, const std::string& rel) {
    const std::string line = std::string(1, kind) + " " + escaped(rel) + "\n";
    if (int err = detail::write_all(fd_.get(), line)) return status_error("无法记录复制进度：" + detail::errno_text(err));
    made_.push_back({kind, rel});
    return status_ok();
  }
  const std::vector<Made>& made() const { return made_; }
  int close_checked() { return fd_.close_checked(); }

 private:
  detail::Fd fd_;
  std::vector<Made> made_;
};

std::string joined(const std::string& prefix, const char* name) { return prefix.empty() ? std::string(name) : prefix + "/" + name; }

// Copies the entries of the open source folder `from` into the existing
// folder `to`. Entries named "trash" (at every depth), the in-use lock file at
// the top, links and special
// files are skipped, and so is an entry that turns into a link or a special
// file between its listing and its open.
Status copy_dir(Opened from, const fs::path& from_path, const fs::path& to, const std::string& rel, MarkLog& log,
                std::uint64_t& count) {
  DIR* d = ::fdopendir(from.fd.get());
  if (!d) return status_error(detail::errno_text(errno) + "：" + from_path.string());
  from.fd.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      if (err) {
        ::closedir(d);
        return status_error(detail::errno_text(err) + "：" + from_path.string());
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  }
  const int dirfd = ::dirfd(d);
  Status result = status_ok();
  for (const std::string& name : names) {
    if (name == "trash" || name == kCopyMark) continue;
    // the running program's hold on its data directory is its own, not data
    if (rel.empty() && name == kDataDirInUseFile) continue;
    const fs::path src = from_path / name;
    const fs::path dst = to / name;
    const std::string sub = joined(rel, name.c_str());
    struct ::stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      result = status_error(detail::errno_text(errno) + "：" + src.string());
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      Opened in = safe_open::open_in(dirfd, name.c_str(), Want::ListDir);
      if (!in.fd) {
        if (in.err == ELOOP || in.err == ENOTDIR || in.err == ENOENT) continue;
        result = status_error(safe_open::reason(in.err) + "：" + src.string());
        break;
      }
      if (Status noted = log.add('d', sub); !noted) {
        result = noted;
        break;
      }
      if (Status made = detail::make_dirs(dst); !made) {
        result = made;
        break;
      }
      if (Status inner = copy_dir(std::move(in), src, dst, sub, log, count); !inner) {
        result = inner;
        break;
      }
    } else if (S_ISREG(st.st_mode)) {
      Opened in = safe_open::open_in(dirfd, name.c_str(), Want::ReadFile);
      if (!in.fd) {
        if (in.err == ELOOP || in.err == safe_open::kNotRegular || in.err == ENOENT) continue;
        result = status_error(safe_open::reason(in.err) + "：" + src.string());
        break;
      }
      if (Status noted = log.add('f', sub); !noted) {
        result = noted;
        break;
      }
      if (Status copied = detail::copy_fd_synced(in.fd.get(), src, dst); !copied) {
        result = copied;
        break;
      }
      ++count;
    }
  }
  ::closedir(d);
  if (!result) return result;
  return detail::sync_dir(to);
}

}  // namespace

CommandResult copy_tree_body(HostApi& host, const CopyTreeArgs& args) {
  std::error_code ec;
  fs::path src_in(args.src);
  if (!src_in.is_absolute()) return CommandResult::failure("源目录不存在");
  auto src = canonical_path(src_in);
  if (!src || !fs::is_directory(src.value(), ec)) return CommandResult::failure("源目录不存在");
  if (!host.fs_scope().allows(src.value())) {
    return CommandResult::failure("源目录不在允许的范围内：" + args.src);
  }

  fs::path dst_in(args.dst);
  if (!dst_in.is_absolute()) return CommandResult::failure("目标目录必须是绝对路径");
  auto dst = canonical_path(dst_in);
  if (!dst) return CommandResult::failure(dst.error());
  if (path_within(dst.value(), src.value())) return CommandResult::failure("目标不能放在源目录里面");
  if (std::string refusal = grant_dir_refusal(host, dst.value()); !refusal.empty()) {
    return CommandResult::failure(refusal);
  }

  std::lock_guard lock(g_copy_mutex);
  const bool dst_existed = fs::exists(fs::symlink_status(dst.value(), ec));
  const fs::path mark = dst.value() / kCopyMark;
  if (dst_existed) {
    fs::directory_iterator it(dst.value(), ec);
    if (!ec && it != fs::directory_iterator()) {
      std::error_code mec;
      if (!fs::is_regular_file(fs::symlink_status(mark, mec))) return CommandResult::failure("目标目录不是空目录");
      if (args.clearTarget.value_or(false)) {
        // The user was asked and agreed: everything in it goes (links are
        // removed, never followed).
        for (const std::string& name : names_besides_mark(dst.value())) {
          std::error_code rec;
          fs::remove_all(dst.value() / name, rec);
          if (rec) return CommandResult::failure(rec.message() + "：" + (dst.value() / name).string());
        }
      } else {
        std::optional<MarkInfo> info = read_mark(mark);
        if (!info || info->source != src.value().string()) return CommandResult::failure(kUnfinishedCopyRefusal + std::string("，无法确定哪些文件是它写入的"));
        remove_made(dst.value(), info->made);
        if (auto others = names_besides_mark(dst.value()); !others.empty()) {
          return CommandResult::failure(unfinished_with_others(others));
        }
      }
    }
  }
  if (Status made = detail::make_dirs(dst.value()); !made) return CommandResult::failure(made.error());
  auto undo = [&](const std::vector<Made>& made) {
    remove_made(dst.value(), made);
    ::unlink(mark.c_str());
    if (!dst_existed) ::rmdir(dst.value().c_str());
  };
  const std::string header = std::string(kMarkHeader) + std::string(kSourceTag) + escaped(src.value().string()) + "\n";
  if (Status marked = detail::write_file_synced(mark, header, false); !marked) {
    undo({});
    return CommandResult::failure(marked.error());
  }
  if (Status synced = detail::sync_dir(dst.value()); !synced) {
    undo({});
    return CommandResult::failure(synced.error());
  }
  const int log_fd = detail::open_for_writing(mark, true);
  if (log_fd < 0) {
    const int err = errno;
    undo({});
    return CommandResult::failure("无法记录复制进度：" + detail::writing_error_text(err));
  }
  MarkLog log(log_fd);

  std::uint64_t count = 0;
  Status copied = status_ok();
  Opened root = safe_open::open_no_links(src.value(), Want::ListDir);
  if (!root.fd) copied = status_error(safe_open::reason(root.err) + "：" + src.value().string());
  else copied = copy_dir(std::move(root), src.value(), dst.value(), "", log, count);
  if (copied) {
    if (int err = log.close_checked()) copied = status_error(detail::errno_text(err) + "：" + mark.string());
  }
  if (copied) {
    // Everything is on disk (copy_dir syncs each file and folder): only now
    // does the target stop being an unfinished copy.
    std::error_code rec;
    if (!fs::remove(mark, rec) || rec) {
      copied = status_error(rec ? rec.message() + "：" + mark.string() : "cannot remove " + mark.string());
    } else {
      copied = detail::sync_dir(dst.value());
    }
  }
  if (!copied) {
    undo(log.made());
    return CommandResult::failure(copied.error());
  }
  return CommandResult::success(count);
}

}  // namespace orvelle
