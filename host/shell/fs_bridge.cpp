/*
 * Runs the page's synchronous file calls and turns their outcomes into command results. handle_fs
 * picks the page_fs operation for a call, hands it the host's current scope, and the two `from`
 * helpers convert a status or a value into success or failure. note_dialog_result works on the
 * other side of that scope, passing on what the user chose in dialogs so that later calls can be
 * granted. Nothing is kept here; all state is the host's.
 */
#include "fs_bridge.hpp"

#include <QByteArray>

#include "orvelle/grants.hpp"
#include "orvelle/http_allow.hpp"
#include "orvelle/page_fs.hpp"

namespace orvelle::shell {

using orvelle::CommandResult;
using orvelle::json;

namespace {

CommandResult from(const orvelle::Status& s) {
  return s ? CommandResult::success() : CommandResult::failure(s.error());
}

// to_json runs only when there is a value, so the converters below need no error case; the error
// text reaches the page unchanged.
template <class T, class F>
CommandResult from(const orvelle::Expected<T>& e, F&& to_json) {
  return e ? CommandResult::success(to_json(e.value())) : CommandResult::failure(e.error());
}

}  // namespace

CommandResult handle_fs(ShellHost& host, const FsCall& call) {
  const orvelle::FsScope& scope = host.fs_scope();
  const std::string& path = call.path;
  switch (call.op) {
    case FsCall::Exists:
      return from(page_fs::exists(scope, path), [](bool b) { return json(b); });
    case FsCall::Mkdir:
      // call.flag has no meaning of its own: mkdir, remove and write_file each receive it as their
      // own option.
      return from(page_fs::mkdir(scope, path, call.flag));
    case FsCall::ReadDir:
      return from(page_fs::read_dir(scope, path), [](const std::vector<page_fs::DirEntry>& entries) {
        json list = json::array();
        for (const auto& e : entries) {
          json item = {{"name", e.name}, {"isFile", e.isFile}, {"isDirectory", e.isDirectory}, {"isSymlink", e.isSymlink}};
        // Size and time are left out for entries that are not files, so a reader of the list must
        // expect both keys to be missing.
        if (e.isFile) {
          item["size"] = e.size;
          item["mtime"] = e.mtime;
        }
        list.push_back(std::move(item));
        }
        return list;
      });
    case FsCall::ReadFile:
      return from(page_fs::read_file(scope, path), [](const page_fs::Bytes& bytes) {
        // JSON text cannot carry arbitrary bytes, so they go as Base64, a third larger: 3 bytes
        // become 4 characters, and 4 bytes become 8 with padding.
        const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
        return json(raw.toBase64().toStdString());
      });
    case FsCall::ReadTextFile:
      // Invalid UTF-8 becomes U+FFFD rather than failing the whole read.
      return from(page_fs::read_text_file(scope, path), [](const std::string& text) {
        return json(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdString());
      });
    case FsCall::Remove:
      return from(page_fs::remove(scope, path, call.flag));
    case FsCall::Rename:
      return from(page_fs::rename(scope, path, call.to));
    case FsCall::Stat:
      return from(page_fs::stat(scope, path), [](const page_fs::FileStat& s) {
        return json{{"size", s.size}, {"mtime", s.mtime}, {"isFile", s.isFile}, {"isDirectory", s.isDirectory}, {"isSymlink", s.isSymlink}};
      });
    case FsCall::WriteFile:
    // Both arrive with their content already in call.bytes, so text needs no separate path.
    case FsCall::WriteTextFile:
      return from(page_fs::write_file(scope, path, call.bytes, call.flag));
    case FsCall::Crc32:
      return from(page_fs::crc32_file(scope, path), [](const page_fs::FileCrc& c) {
        return json{{"size", c.size}, {"crc", c.crc}};
      });
    case FsCall::AppendParts:
      return from(page_fs::append_parts(scope, path, call.parts, call.sync));
    case FsCall::SyncFs:
      return from(page_fs::sync_fs(scope, path));
    case FsCall::WriteBlob:
      break;  // the file channel's (asynchronous)
  }
  // Reached by WriteBlob and by a value outside the enum. The switch has no default, which lets
  // the compiler warn when a new operation is not handled.
  return CommandResult::failure("unknown file operation");
}

void note_dialog_result(ShellHost& host, const std::vector<std::string>& paths, bool folder_pick, bool save) {
  std::vector<std::filesystem::path> list(paths.begin(), paths.end());
  // Save is tested first and returns, so a saved path does not go through the wider dialog notes,
  // even if folder_pick is set too.
  if (save) {
    // A path the user chose in a save dialog: that file alone.
    for (const auto& p : list) (void)orvelle::allow_saved_file(host, p);
    return;
  }
  orvelle::note_dialog_paths(host, list);
  if (folder_pick) {
    // A picked folder is noted twice, first as a dialog path with the others and then as a picked
    // directory.
    for (const auto& p : list) orvelle::note_picked_dir(host, p);
  }
}

// The orvelle:: qualifier matters: without it the name would find this very function and recurse
// without end.
bool http_url_allowed(const std::string& url, std::string* refusal) { return orvelle::http_url_allowed(url, refusal); }

}  // namespace orvelle::shell
