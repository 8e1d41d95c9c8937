// What the page sends over the web channel, decoded before anything happens:
// an operation name ("core.invoke", "fs.readFile", …) and an argument object.
// Every option the bridge reads is type-checked here; a wrong one answers a
// text that names it, e.g. "invalid option `title`: expected a string".
// Plugins run in the page, so no call may end the host: nothing here throws
// on page input, and `run_guarded` turns whatever is thrown further on into
// the call's error answer. No Qt types, so this is unit-tested and fuzzed on
// its own.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvelle/command.hpp"
#include "orvelle/expected.hpp"
#include "orvelle/page_fs.hpp"

namespace orvelle::shell {

// core.invoke: a host command with its argument object (absent or null: {}).
struct CoreInvoke {
  std::string command;
  json args = json::object();
};

// event.emit: an event of the page towards the host; the payload is any JSON.
struct EventEmit {
  std::string name;
  json payload;
};

// path.dir: one of the user's folders.
struct PathDir {
  enum Which { Config, Data, Documents, Home, Downloads } which = Config;
};

// path.resolve: parts joined onto the working folder.
struct PathResolve {
  std::vector<std::string> parts;
};

struct WindowCurrent {};
struct AppInfo {};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// dialog.open and dialog.save.
struct DialogOpen {
  bool save = false;
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::string defaultPath;
  std::vector<DialogFilter> filters;
};

// dialog.message.
struct DialogMessage {
  enum Kind { Info, Warning, Error };
  std::string text;
  std::string title;
  Kind kind = Info;
};

// http.fetch. The body is given as `text` or as `base64` bytes, not both.
struct HttpFetch {
  std::string url;
  std::string method = "GET";  // upper case
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Stop reading the answer past this many body bytes (0: no limit).
  std::uint64_t max_bytes = 0;
};

// fs.<op>: `path` (rename: `from`), `to` for a rename, `flag` is `recursive`
// (mkdir, remove) or `append` (writeFile, writeTextFile, writeBlob), `bytes`
// what a write writes. writeBlob names the bytes by `url`, a blob address
// of the page (checked by the file channel, which writes them). crc32
// answers a file's size and CRC-32; appendParts appends `parts` (bytes as
// Base64, or a whole file named by `from` with its `size` and optional
// `crc`) to the file at `path`, synced unless `sync` is false; syncFs
// writes out the file system holding the folder at `path`.
struct FsCall {
  enum Op {
    Exists, Mkdir, ReadDir, ReadFile, ReadTextFile, Remove, Rename, Stat, WriteFile, WriteTextFile, WriteBlob,
    Crc32, AppendParts, SyncFs
  } op = Exists;
  std::string path;
  std::string to;
  bool flag = false;
  // writeBlob: whether the written bytes are synced to disk before the
  // answer. A file written in appended pieces syncs only its last one (a
  // sync covers every byte of the file written before it).
  bool sync = true;
  std::string bytes;
  std::string url;
  std::vector<page_fs::AppendPart> parts;
};
// The most parts one appendParts call takes.
inline constexpr std::size_t kMaxAppendParts = 4096;

using BridgeCall = std::variant<CoreInvoke, EventEmit, PathDir, PathResolve, WindowCurrent, AppInfo, DialogOpen,
                                DialogMessage, HttpFetch, FsCall>;

// Decodes one call. Options the operation does not know are ignored; absent
// or null optional options take their defaults; the first bad option ends
// the decoding with its text.
Expected<BridgeCall> decode_bridge_call(std::string_view op, const json& args);

// The same from the argument text the channel carries (a JSON object).
// Texts nested deeper than kMaxJsonNesting levels are refused unparsed.
inline constexpr int kMaxJsonNesting = 256;
bool json_nesting_exceeds(std::string_view text, int limit);
Expected<BridgeCall> decode_bridge_call_text(std::string_view op, std::string_view args_text);

// Strict Base64 (RFC 4648 alphabet, padded); nullopt for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// The body-size limit of one http.fetch answer: fed the declared length (when
// the answer names one) and every received chunk, it says when to stop
// reading. A limit of 0 means none.
class BodyLimit {
 public:
  explicit BodyLimit(std::uint64_t max_bytes) : max_(max_bytes) {}
  // False when a declared Content-Length already passes the limit.
  bool declared(std::string_view content_length) const;
  // False once the bytes received so far pass the limit.
  bool received(std::uint64_t chunk);
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t max_;
  std::uint64_t total_ = 0;
};
inline constexpr char kBodyTooLarge[] = "下载失败：超过大小上限";

// The limit an http.fetch answer is read under: the page's `maxBytes` when
// it is set and below `cap`, else `cap` (the host's own ceiling).
std::uint64_t fetch_body_limit(std::uint64_t asked, std::uint64_t cap);

// True for an HTTP header name (a token) / a value without CR, LF or NUL.
bool is_http_token(std::string_view s);
bool is_http_header_value(std::string_view s);

// The text a call answers for an exception that reached the bridge's entry.
std::string exception_text(std::exception_ptr e);

// Runs `body`; whatever it throws is answered through `fail` with its text,
// so that no exception leaves a bridge call.
template <class Body, class Fail>
void run_guarded(Body&& body, Fail&& fail) noexcept {
  std::string text;
  try {
    body();
    return;
  } catch (...) {
    text = exception_text(std::current_exception());
  }
  try {
    fail(std::move(text));
  } catch (...) {
    // Answering failed too (out of memory): nothing more can be said, and
    // the process goes on.
  }
}

}  // namespace orvelle::shell
