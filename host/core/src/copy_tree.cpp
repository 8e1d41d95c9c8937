// copy_tree: copies the data directory to a new, empty place (the file store
// moves its data this way). Runs on a blocking worker, not on the event loop.
//
// A copy in progress is marked in its target: the mark is written (and
// synced) before the first file and removed after the last. A target that
// still holds it is a copy that was cut off, by a kill or a power loss: it
// only looks complete, and a new copy into it empties it and starts again
// instead of refusing it as a folder that is not empty.
#include <mutex>
#include <system_error>

#include "fs_util.hpp"
#include "orvelle/command_bodies.hpp"
#include "orvelle/host_api.hpp"

namespace orvelle {

namespace fs = std::filesystem;

namespace {

// One copy at a time: two copies into one target would mix their files.
std::mutex g_copy_mutex;

// The mark of a copy in progress, at the top of its target (its text is the
// source). The copy itself never carries one over.
constexpr const char* kCopyMark = ".orvelle-copy-unfinished";

// Copies the entries of `from` into the existing folder `to`. Entries named
// "trash" (at every depth), symbolic links and special files are skipped.
Status copy_dir(const fs::path& from, const fs::path& to, std::uint64_t& count) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return status_error(ec.message() + "：" + from.string());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& src = it->path();
    fs::path name = src.filename();
    if (name == "trash" || name == kCopyMark) continue;
    std::error_code sec;
    fs::file_status st = it->symlink_status(sec);
    if (sec) return status_error(sec.message() + "：" + src.string());
    fs::path dst = to / name;
    if (fs::is_directory(st)) {
      if (Status made = detail::make_dirs(dst); !made) return made;
      if (Status sub = copy_dir(src, dst, count); !sub) return sub;
    } else if (fs::is_regular_file(st)) {
      if (Status copied = detail::copy_file_synced(src, dst); !copied) return copied;
      ++count;
    }
  }
  if (ec) return status_error(ec.message() + "：" + from.string());
  return detail::sync_dir(to);
}

// Removes what a failed copy left, so that the same copy can be tried again.
void remove_partial_copy(const fs::path& dst, bool dst_was_created) {
  std::error_code ec;
  if (dst_was_created) {
    fs::remove_all(dst, ec);
    return;
  }
  for (fs::directory_iterator it(dst, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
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
  bool dst_existed = fs::exists(fs::symlink_status(dst.value(), ec));
  const fs::path mark = dst.value() / kCopyMark;
  if (dst_existed) {
    fs::directory_iterator it(dst.value(), ec);
    if (!ec && it != fs::directory_iterator()) {
      std::error_code mec;
      if (!fs::is_regular_file(fs::symlink_status(mark, mec))) return CommandResult::failure("目标目录不是空目录");
      // A copy that was cut off: emptied, the folder itself kept.
      remove_partial_copy(dst.value(), false);
      fs::directory_iterator left(dst.value(), ec);
      if (ec || left != fs::directory_iterator()) return CommandResult::failure("目标目录不是空目录");
    }
  }
  if (Status made = detail::make_dirs(dst.value()); !made) return CommandResult::failure(made.error());
  if (Status marked = detail::write_file_synced(mark, src.value().string(), false); !marked) {
    remove_partial_copy(dst.value(), !dst_existed);
    return CommandResult::failure(marked.error());
  }
  if (Status synced = detail::sync_dir(dst.value()); !synced) {
    remove_partial_copy(dst.value(), !dst_existed);
    return CommandResult::failure(synced.error());
  }

  std::uint64_t count = 0;
  Status copied = copy_dir(src.value(), dst.value(), count);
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
    remove_partial_copy(dst.value(), !dst_existed);
    return CommandResult::failure(copied.error());
  }
  return CommandResult::success(count);
}

}  // namespace orvelle
