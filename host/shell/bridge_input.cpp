/*
 * Turns an operation name and its JSON arguments into one typed BridgeCall, or into a text saying
 * what was wrong with them. decode_bridge_call_text checks the nesting, parses the text and hands
 * the value to decode_bridge_call, which picks a decoder by name. Each decoder that takes options
 * reads them through a shared Options object, which holds the error text, and fills a struct that
 * is returned only once its reads have succeeded. Decoding performs no operation itself. The
 * remaining functions are the Base64, HTTP syntax, body size and exception text helpers that go
 * with these calls.
 */
#include "bridge_input.hpp"

#include <array>
#include <cctype>
#include <cstdint>

namespace orvelle::shell {

namespace {

using Result = Expected<BridgeCall>;

// Reads the options of one call; the first bad option keeps its text and
// every later read is skipped, so a decoder is a chain of reads joined
// with &&.
class Options {
 public:
  explicit Options(const json& args) : args_(args) {}

  bool text(const char* key, std::string& out) {
    const json* v = find(key);
    if (!v) return missing(key, "a string");
    if (!v->is_string()) return wrong(key, "expected a string");
    out = v->get<std::string>();
    return true;
  }
  // Absent and null both leave `out` untouched, so the value the caller put there beforehand is
  // the default. The other opt_ readers keep the same rule.
  bool opt_text(const char* key, std::string& out) {
    const json* v = find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return wrong(key, "expected a string");
    out = v->get<std::string>();
    return true;
  }
  bool opt_bool(const char* key, bool& out) {
    const json* v = find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_boolean()) return wrong(key, "expected a boolean");
    out = v->get<bool>();
    return true;
  }
  bool opt_count(const char* key, std::uint64_t& out) {
    const json* v = find(key);
    if (!v || v->is_null()) return true;
    // The parser stores a plain 5 as unsigned, but a value built from a signed int is kept as
    // signed, so both forms are accepted. -1, 5.0 and "5" all end in the error.
    if (v->is_number_unsigned()) {
      out = v->get<std::uint64_t>();
      return true;
    }
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(v->get<std::int64_t>());
      return true;
    }
    return wrong(key, "expected a whole number of bytes, 0 or more");
  }
  bool opt_texts(const char* key, std::vector<std::string>& out) {
    const json* v = find(key);
    if (!v || v->is_null()) return true;
    return texts_of(*v, key, out);
  }
  // Null here means the key is absent; a key holding JSON null gives a valid pointer, so callers
  // that treat both alike must test for both. The pointer refers into the argument object and
  // lives no longer than it.
  const json* find(const char* key) const {
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  // Takes the value and a display name separately, so nested lists can report a full path such as
  // `filters[0].extensions`. The list is built aside, and `out` is replaced only when every
  // element is a string.
  bool texts_of(const json& v, const std::string& name, std::vector<std::string>& out) {
    if (!v.is_array()) return wrong(name, "expected an array of strings");
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const json& e : v) {
      if (!e.is_string()) return wrong(name, "expected an array of strings");
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return true;
  }
  bool missing(const std::string& key, const char* expected) {
    error_ = "missing option `" + key + "`: expected " + expected;
    return false;
  }
  // Returns false so that a reader can return it directly and stop the && chain. It overwrites the
  // previous text, so the first error survives only because callers stop reading after a failure.
  bool wrong(const std::string& key, const std::string& why) {
    error_ = "invalid option `" + key + "`: " + why;
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // Held by reference: the argument object must outlive this reader. Decoded structs hold copies
  // and do not depend on it.
  const json& args_;
  std::string error_;
};

Result ok(BridgeCall call) { return Result::success(std::move(call)); }

Result decode_core_invoke(Options& o) {
  CoreInvoke c;
  if (!o.text("command", c.command)) return Result::failure(o.error());
  // Absent and null keep the {} that CoreInvoke starts with; an array or a plain value is refused.
  if (const json* a = o.find("args"); a && !a->is_null()) {
    if (!a->is_object()) {
      o.wrong("args", "expected an object");
      return Result::failure(o.error());
    }
    c.args = *a;
  }
  return ok(std::move(c));
}

Result decode_event_emit(Options& o) {
  EventEmit e;
  if (!o.text("name", e.name)) return Result::failure(o.error());
  // Taken without a type check. An absent payload stays a default json, which is null, so it
  // cannot be told from an explicit null.
  if (const json* p = o.find("payload")) e.payload = *p;
  return ok(std::move(e));
}

Result decode_path_dir(Options& o) {
  static constexpr std::array<std::pair<std::string_view, PathDir::Which>, 5> kFolders = {{
      {"config", PathDir::Config},
      {"data", PathDir::Data},
      {"documents", PathDir::Documents},
      {"home", PathDir::Home},
      {"downloads", PathDir::Downloads},
  }};
  std::string which;
  if (!o.text("which", which)) return Result::failure(o.error());
  // The comparison is exact and case-sensitive: "home" matches, "Home" falls through to the error
  // listing the accepted names.
  for (const auto& [name, value] : kFolders) {
    if (which == name) return ok(PathDir{value});
  }
  o.wrong("which", "expected \"config\", \"data\", \"documents\", \"home\" or \"downloads\"");
  return Result::failure(o.error());
}

Result decode_path_resolve(Options& o) {
  PathResolve r;
  if (!o.opt_texts("parts", r.parts)) return Result::failure(o.error());
  return ok(std::move(r));
}

// Filters are appended to `out` as they are decoded, so a failure can leave the earlier ones
// there; the caller then drops the whole struct. Absent `name` or `extensions` stay empty.
bool decode_filters(Options& o, std::vector<DialogFilter>& out) {
  const json* v = o.find("filters");
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return o.wrong("filters", "expected an array of {name, extensions}");
  for (size_t i = 0; i < v->size(); ++i) {
    const json& f = (*v)[i];
    // Indexes count from 0, so a bad name in the third filter is reported as `filters[2].name`.
    const std::string at = "filters[" + std::to_string(i) + "]";
    if (!f.is_object()) return o.wrong(at, "expected an object {name, extensions}");
    DialogFilter filter;
    if (auto n = f.find("name"); n != f.end() && !n->is_null()) {
      if (!n->is_string()) return o.wrong(at + ".name", "expected a string");
      filter.name = n->get<std::string>();
    }
    if (auto e = f.find("extensions"); e != f.end() && !e->is_null()) {
      if (!o.texts_of(*e, at + ".extensions", filter.extensions)) return false;
    }
    out.push_back(std::move(filter));
  }
  return true;
}

// Serves both dialog.open and dialog.save, which take the same options; only `save` tells the
// results apart. The && chain stops at the first bad option, so o.error() names the earliest one
// in this reading order.
Result decode_dialog_open(Options& o, bool save) {
  DialogOpen d;
  d.save = save;
  if (o.opt_text("title", d.title) && o.opt_bool("directory", d.directory) && o.opt_bool("multiple", d.multiple) &&
      o.opt_text("defaultPath", d.defaultPath) && decode_filters(o, d.filters)) {
    return ok(std::move(d));
  }
  return Result::failure(o.error());
}

Result decode_dialog_message(Options& o) {
  DialogMessage m;
  // Set before the read so that an absent or null `kind` means an info box. Any other string than
  // the three names is an error, not a fallback to info.
  std::string kind = "info";
  if (!(o.opt_text("text", m.text) && o.opt_text("title", m.title) && o.opt_text("kind", kind))) {
    return Result::failure(o.error());
  }
  if (kind == "info") {
    m.kind = DialogMessage::Info;
  } else if (kind == "warning") {
    m.kind = DialogMessage::Warning;
  } else if (kind == "error") {
    m.kind = DialogMessage::Error;
  } else {
    o.wrong("kind", "expected \"info\", \"warning\" or \"error\"");
    return Result::failure(o.error());
  }
  return ok(std::move(m));
}

// Every name and value is checked before it joins the list, since a line break in either could
// start a further header line when the request is written out.
bool decode_headers(Options& o, std::vector<std::pair<std::string, std::string>>& out) {
  const json* v = o.find("headers");
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return o.wrong("headers", "expected an object of strings");
  for (auto it = v->begin(); it != v->end(); ++it) {
    const std::string& name = it.key();
    if (!is_http_token(name)) {
      std::string why = "\"";
      // The refused name can hold arbitrary characters, so it goes through lossy_utf8 before it
      // joins the error text. Names that pass the token check are plain ASCII and are used as they
      // stand below.
      why += lossy_utf8(name);
      why += "\" is not a header name";
      return o.wrong("headers", why);
    }
    if (!it.value().is_string()) return o.wrong("headers." + name, "expected a string");
    std::string value = it.value().get<std::string>();
    if (!is_http_header_value(value)) return o.wrong("headers." + name, "line breaks and NUL are not allowed");
    out.emplace_back(name, std::move(value));
  }
  return true;
}

Result decode_http_fetch(Options& o) {
  HttpFetch h;
  std::string text, base64;
  if (!(o.text("url", h.url) && o.opt_text("method", h.method) && decode_headers(o, h.headers) &&
        o.opt_text("text", text) && o.opt_text("base64", base64) && o.opt_count("maxBytes", h.max_bytes))) {
    return Result::failure(o.error());
  }
  // Checked before the upper-casing, so the loop below meets only ASCII token characters: "post"
  // becomes "POST", while "" and "GET /" are refused. An absent method is already "GET".
  if (!is_http_token(h.method)) {
    o.wrong("method", "expected an HTTP method name");
    return Result::failure(o.error());
  }
  for (char& c : h.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The strings read above are empty both for an absent option and for "". Looking the options up
  // again keeps the two apart: `text: ""` gives an empty body, no `text` gives no body at all.
  const json* t = o.find("text");
  const json* b = o.find("base64");
  const bool has_text = t && !t->is_null();
  const bool has_base64 = b && !b->is_null();
  if (has_text && has_base64) {
    o.wrong("base64", "give the body as `text` or as `base64`, not both");
    return Result::failure(o.error());
  }
  if (has_text) h.body = std::move(text);
  if (has_base64) {
    h.body = decode_base64(base64);
    if (!h.body) {
      o.wrong("base64", "expected Base64 text");
      return Result::failure(o.error());
    }
  }
  return ok(std::move(h));
}

// [{base64} | {from, size, crc?}], at most kMaxAppendParts.
bool decode_append_parts(Options& o, std::vector<page_fs::AppendPart>& out) {
  const json* v = o.find("parts");
  if (!v) return o.missing("parts", "an array of parts");
  if (!v->is_array()) return o.wrong("parts", "expected an array of parts");
  // Checked before the reserve and before any part is decoded, so an oversized list costs nothing
  // more.
  if (v->size() > kMaxAppendParts) return o.wrong("parts", "too many parts");
  std::vector<page_fs::AppendPart> list;
  list.reserve(v->size());
  for (const json& e : *v) {
    const std::string bad = "expected {base64} or {from, size, crc?} in every part";
    if (!e.is_object()) return o.wrong("parts", bad);
    // Each part gets its own reader. Its detailed error is dropped, and the outer reader reports
    // the general text under `parts`.
    Options part(e);
    page_fs::AppendPart p;
    // The mere presence of `from` selects the file form, even when it is null, which text() then
    // refuses. A `base64` beside it is ignored.
    if (part.find("from")) {
      std::uint64_t crc = 0;
      // opt_count accepts an absent or null option, so `size`, which is required here, is tested
      // for both separately. The crc bound keeps the value within 32 bits, so the narrowing cast
      // below loses nothing.
      const json* size = part.find("size");
      if (!part.text("from", p.from) || !size || size->is_null() || !part.opt_count("size", p.size) ||
          !part.opt_count("crc", crc) || crc > 0xFFFFFFFFu) {
        return o.wrong("parts", bad);
      }
      // Set only when the page gave one, so that a checksum of 0 stays distinct from no checksum.
      if (const json* c = part.find("crc"); c && !c->is_null()) p.crc = static_cast<std::uint32_t>(crc);
      p.file = true;
    } else {
      std::string base64;
      if (!part.text("base64", base64)) return o.wrong("parts", bad);
      std::optional<std::string> bytes = decode_base64(base64);
      if (!bytes) return o.wrong("parts", "expected Base64 text");
      p.bytes = std::move(*bytes);
    }
    list.push_back(std::move(p));
  }
  out = std::move(list);
  return true;
}

Result decode_fs(Options& o, std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, FsCall::Op>, 14> kOps = {{
      {"exists", FsCall::Exists},
      {"mkdir", FsCall::Mkdir},
      {"readDir", FsCall::ReadDir},
      {"readFile", FsCall::ReadFile},
      {"readTextFile", FsCall::ReadTextFile},
      {"remove", FsCall::Remove},
      {"rename", FsCall::Rename},
      {"stat", FsCall::Stat},
      {"writeFile", FsCall::WriteFile},
      {"writeTextFile", FsCall::WriteTextFile},
      {"writeBlob", FsCall::WriteBlob},
      {"crc32", FsCall::Crc32},
      {"appendParts", FsCall::AppendParts},
      {"syncFs", FsCall::SyncFs},
  }};
  FsCall c;
  // Needed because c.op starts as Exists: without the flag an unknown name would decode as an
  // exists call.
  bool known = false;
  for (const auto& [n, op] : kOps) {
    if (n == name) {
      c.op = op;
      known = true;
    }
  }
  if (!known) return Result::failure("unknown file operation: " + std::string(name));
  bool good = false;
  switch (c.op) {
    case FsCall::Exists:
    case FsCall::ReadDir:
    case FsCall::ReadFile:
    case FsCall::ReadTextFile:
    case FsCall::Stat:
    case FsCall::Crc32:
    case FsCall::SyncFs:
      good = o.text("path", c.path);
      break;
    case FsCall::AppendParts:
      // `parts` is read last, so a bad `path` or `sync` is answered before any Base64 is decoded.
      good = o.text("path", c.path) && o.opt_bool("sync", c.sync) && decode_append_parts(o, c.parts);
      break;
    case FsCall::Mkdir:
    case FsCall::Remove:
      good = o.text("path", c.path) && o.opt_bool("recursive", c.flag);
      break;
    case FsCall::Rename:
      // The source of a rename travels in c.path, and errors still name it `from`, as the page
      // wrote it.
      good = o.text("from", c.path) && o.text("to", c.to);
      break;
    case FsCall::WriteFile: {
      std::string base64;
      good = o.text("path", c.path) && o.text("base64", base64) && o.opt_bool("append", c.flag);
      // Decoding waits until all three options have been read, so an earlier error text is not
      // replaced by the Base64 one.
      if (good) {
        std::optional<std::string> bytes = decode_base64(base64);
        if (!bytes) {
          o.wrong("base64", "expected Base64 text");
          good = false;
        } else {
          c.bytes = std::move(*bytes);
        }
      }
      break;
    }
    case FsCall::WriteTextFile:
      // The text goes into c.bytes as it is, the same field writeFile fills with decoded bytes.
      good = o.text("path", c.path) && o.text("text", c.bytes) && o.opt_bool("append", c.flag);
      break;
    case FsCall::WriteBlob:
      good = o.text("path", c.path) && o.text("url", c.url) && o.opt_bool("append", c.flag) && o.opt_bool("sync", c.sync);
      break;
  }
  if (!good) return Result::failure(o.error());
  return ok(std::move(c));
}

// Maps a digit to its 6-bit value: 'A' is 0, 'a' is 26, '0' is 52. '=' gives -1 too, which is how
// padding in the wrong place gets refused.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Each group of four digits forms a 24-bit number that yields three bytes, less one per '=' at the
// end. "TWE=" has digits 19, 22, 4 and a padded 0, giving 0x4D6100; with pad 1 the last byte is
// dropped and "Ma" remains. Empty text decodes to an empty string, not to nullopt.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    for (size_t k = 0; k < 4; ++k) {
      // Only the last `pad` places of the final group count as zero. In "A===" pad is 2, so the
      // '=' at index 1 is still looked up and refused.
      const bool padded = last && k >= 4 - pad;
      v[k] = padded ? 0 : base64_value(static_cast<unsigned char>(text[i + k]));
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (!(last && pad == 2)) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (!(last && pad >= 1)) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// An `asked` of 0 means the page set no limit and yields `cap`. With a cap of 100, asking for 40
// gives 40 and asking for 500 gives 100.
std::uint64_t fetch_body_limit(std::uint64_t asked, std::uint64_t cap) {
  return asked > 0 && asked < cap ? asked : cap;
}

bool BodyLimit::declared(std::string_view content_length) const {
  if (max_ == 0) return true;
  // Only a plain decimal count is read; anything else is left to the
  // running count.
  std::uint64_t n = 0;
  size_t i = 0;
  while (i < content_length.size() && content_length[i] == ' ') ++i;
  const size_t start = i;
  for (; i < content_length.size() && std::isdigit(static_cast<unsigned char>(content_length[i])); ++i) {
    // Tested before the multiplication: up to this bound n * 10 + 9 still fits in 64 bits, beyond
    // it the sum could wrap to a small number and pass.
    if (n > (UINT64_MAX - 9) / 10) return false;  // more digits than any real body
    n = n * 10 + static_cast<std::uint64_t>(content_length[i] - '0');
  }
  // No digits at all, as in an empty or non-numeric header, means nothing was declared, so reading
  // may begin.
  if (i == start) return true;
  return n <= max_;
}

// Takes the size of one chunk, not a running total. A total equal to the limit still passes: with
// a limit of 10, chunks of 6 and 4 return true and one more byte returns false.
bool BodyLimit::received(std::uint64_t chunk) {
  total_ += chunk;
  return max_ == 0 || total_ <= max_;
}

bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    // std::isalnum follows the C locale in force and may accept high bytes, so everything from
    // 0x80 up is refused explicitly. The unsigned loop variable keeps its argument in the valid
    // range.
    if (c >= 0x80 || !ok) return false;
  }
  return true;
}

bool is_http_header_value(std::string_view s) {
  // The explicit length 3 is needed: built from the bare literal, the view would end at the NUL
  // and that character would not be searched for.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Expected<BridgeCall> decode_bridge_call(std::string_view op, const json& args) {
  if (!args.is_object()) return Result::failure("arguments must be a JSON object");
  // From here on args is known to be an object, and `o` refers to it only for the length of this
  // call.
  Options o(args);
  if (op == "core.invoke") return decode_core_invoke(o);
  if (op == "event.emit") return decode_event_emit(o);
  if (op == "path.dir") return decode_path_dir(o);
  if (op == "path.resolve") return decode_path_resolve(o);
  if (op == "window.current") return ok(WindowCurrent{});
  if (op == "app.info") return ok(AppInfo{});
  if (op == "dialog.open") return decode_dialog_open(o, false);
  if (op == "dialog.save") return decode_dialog_open(o, true);
  if (op == "dialog.message") return decode_dialog_message(o);
  if (op == "http.fetch") return decode_http_fetch(o);
  // substr(3) cuts off "fs.", so "fs.readFile" is looked up as "readFile" and a bare "fs." fails
  // there as an unknown operation.
  if (op.starts_with("fs.")) return decode_fs(o, op.substr(3));
  return Result::failure("unknown operation: " + std::string(op));
}

// One pass over the raw text without recursion, so its own stack use does not grow with the depth.
// With a limit of 2, "[[1]]" passes and "[[[" is refused at the third bracket. It does not check
// that brackets match; the parser does that afterwards.
bool json_nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string. Brackets inside strings
      // must not count as nesting.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Expected<BridgeCall> decode_bridge_call_text(std::string_view op, std::string_view args_text) {
  // Copying, printing and freeing a JSON value recurse once per level: a
  // deeply nested text could exhaust the stack.
  if (json_nesting_exceeds(args_text, kMaxJsonNesting)) {
    return Result::failure("arguments nested deeper than " + std::to_string(kMaxJsonNesting) + " levels");
  }
  // The false turns parse exceptions off: malformed text comes back as a discarded value, tested
  // on the next line.
  json args = json::parse(args_text, nullptr, false);
  if (args.is_discarded()) return Result::failure("arguments must be a JSON object");
  return decode_bridge_call(op, args);
}

std::string exception_text(std::exception_ptr e) {
  try {
    // Rethrowing is the only way to look at the exception behind the pointer. A null pointer skips
    // this, and like a thrown value that is no std::exception it ends in the generic text at the
    // bottom.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::string what = ex.what();
    return lossy_utf8(what.empty() ? std::string("内部错误") : what);
  } catch (...) {
  }
  return "内部错误";
}

}  // namespace orvelle::shell
