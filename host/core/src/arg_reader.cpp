/*
 * Decodes members of a JSON argument object into C++ values and words the error when one doesn't
 * fit. A reader such as text() looks its key up with find() and hands the value to a converter
 * through required() or optional(). A converter answers an empty string for success, else a
 * reason, which wrong() wraps with the key and command into error_. List converters fill a local
 * list and hand it over only when the whole list converted.
 */
#include "arg_reader.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace orvelle::detail {

namespace {

// Quotes a found text for a message: escapes like a debug print, long texts
// cut at a character boundary so that a message stays readable.
std::string quoted(const std::string& s) {
  // Counted in bytes, not characters.
  constexpr size_t kMaxShown = 120;
  std::string out = "\"";
  size_t n = s.size();
  bool cut = false;
  if (n > kMaxShown) {
    // s[n] is the first byte dropped. While it is a UTF-8 continuation byte the cut would split a
    // character, so n moves back: after one ASCII letter and then three-byte characters, 120
    // becomes 118.
    n = kMaxShown;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    cut = true;
  }
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test below;
    // unsigned, they are copied unchanged.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
          out += "\\u{" + std::string(buf, r.ptr) + "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (cut) out += "…";
  out += "\"";
  return out;
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: {
      char buf[64];
      // Shortest form that reads back as the same double, so 2.0 is shown as `2`; the words
      // "floating point" still set it apart from an integer.
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
      return "floating point `" + std::string(buf, r.ptr) + "`";
    }
    case json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "byte array";
  }
}

std::string to_text(const json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

// Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
std::string to_number(const json& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return {};
}

std::string to_boolean(const json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

// A whole number out of range is an "invalid value" (4294967296, -1), while any other kind is an
// "invalid type", including the float 3.0.
std::string to_u32(const json& v, std::uint32_t& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // is_number_integer() is also true for unsigned values, so this test comes first; read as int64,
  // a value above its maximum would not keep its number.
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > kMax) return "invalid value: " + describe(v) + ", expected u32";
    out = static_cast<std::uint32_t>(n);
    return {};
  }
  if (v.is_number_integer()) {
    std::int64_t n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax) return "invalid value: " + describe(v) + ", expected u32";
    out = static_cast<std::uint32_t>(n);
    return {};
  }
  return invalid_type(v, "u32");
}

std::string to_texts(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const json& e : v) {
    std::string s;
    // The first bad element fails the whole list, and its reason doesn't tell the position.
    if (std::string r = to_text(e, s); !r.empty()) return r;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// {base, max} (other members ignored) or [base, max].
std::string to_thumb_job(const json& v, ThumbJob& out) {
  if (v.is_array()) {
    if (v.size() != 2) return "invalid length " + std::to_string(v.size()) + ", expected struct ThumbJob with 2 elements";
    if (std::string r = to_text(v[0], out.base); !r.empty()) return r;
    // When max fails, out.base is already set; to_thumb_jobs passes a local job and drops it on
    // failure.
    return to_u32(v[1], out.max);
  }
  if (!v.is_object()) return invalid_type(v, "struct ThumbJob");
  auto base = v.find("base");
  // Only an absent key is missing. A null base goes on to to_text and fails as an invalid type.
  if (base == v.end()) return "missing field `base`";
  if (std::string r = to_text(*base, out.base); !r.empty()) return r;
  auto max = v.find("max");
  if (max == v.end()) return "missing field `max`";
  return to_u32(*max, out.max);
}

std::string to_thumb_jobs(const json& v, std::vector<ThumbJob>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<ThumbJob> list;
  list.reserve(v.size());
  for (const json& e : v) {
    ThumbJob job;
    if (std::string r = to_thumb_job(e, job); !r.empty()) return r;
    list.push_back(std::move(job));
  }
  out = std::move(list);
  return {};
}

// A member of the wrong type counts as missing.
void member_text(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) out = it->get<std::string>();
}

// Lenient inside: only a group that isn't an object fails. An items member that isn't an array
// leaves out.items as it was.
std::string to_bookmark_group(const json& v, BookmarkGroup& out) {
  if (!v.is_object()) return invalid_type(v, "struct BookmarkGroup");
  member_text(v, "id", out.id);
  member_text(v, "name", out.name);
  auto items = v.find("items");
  if (items != v.end() && items->is_array()) {
    for (const json& e : *items) {
      // An element that isn't an object still adds an item with its default members, so later
      // items keep their positions.
      BookmarkItem item;
      if (e.is_object()) {
        member_text(e, "title", item.title);
        member_text(e, "url", item.url);
      }
      out.items.push_back(std::move(item));
    }
  }
  return {};
}

std::string to_bookmark_groups(const json& v, std::vector<BookmarkGroup>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<BookmarkGroup> list;
  list.reserve(v.size());
  for (const json& e : v) {
    BookmarkGroup g;
    if (std::string r = to_bookmark_group(e, g); !r.empty()) return r;
    list.push_back(std::move(g));
  }
  out = std::move(list);
  return {};
}

}  // namespace

std::string invalid_type(const json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

// Arguments that aren't an object hold no keys: required() then reports a missing key and
// optional() succeeds empty. The pointer refers into args_, which the reader doesn't own.
const json* ArgReader::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

bool ArgReader::missing(std::string_view key) {
  std::string k(key), c(command_);
  error_ = "invalid args `" + k + "` for command `" + c + "`: command " + c + " missing required key " + k;
  return false;
}

// Answers false so that callers can return it directly. A later success doesn't clear error_, so
// it is meaningful only after a read answered false.
bool ArgReader::wrong(std::string_view key, const std::string& reason) {
  error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason;
  return false;
}

// A null counts as present here, so the converter refuses it with its type rather than as a
// missing key.
template <class T, class Convert>
bool ArgReader::required(std::string_view key, T& out, Convert convert) {
  const json* v = find(key);
  if (!v) return missing(key);
  if (std::string r = convert(*v, out); !r.empty()) return wrong(key, r);
  return true;
}

template <class T, class Convert>
bool ArgReader::optional(std::string_view key, std::optional<T>& out, Convert convert) {
  const json* v = find(key);
  // Cleared before converting, so a failed read leaves no earlier value behind.
  out.reset();
  if (!v || v->is_null()) return true;
  T value{};
  if (std::string r = convert(*v, value); !r.empty()) return wrong(key, r);
  out = std::move(value);
  return true;
}

bool ArgReader::text(std::string_view key, std::string& out) { return required(key, out, to_text); }
bool ArgReader::number(std::string_view key, double& out) { return required(key, out, to_number); }
bool ArgReader::boolean(std::string_view key, bool& out) { return required(key, out, to_boolean); }
// Absent or null gives true and an empty out; the string "10" gives false, since no text is
// converted to a number.
bool ArgReader::opt_number(std::string_view key, std::optional<double>& out) {
  return optional(key, out, to_number);
}
bool ArgReader::opt_boolean(std::string_view key, std::optional<bool>& out) {
  return optional(key, out, to_boolean);
}
bool ArgReader::texts(std::string_view key, std::vector<std::string>& out) { return required(key, out, to_texts); }
bool ArgReader::thumb_jobs(std::string_view key, std::vector<ThumbJob>& out) {
  return required(key, out, to_thumb_jobs);
}
bool ArgReader::bookmark_groups(std::string_view key, std::vector<BookmarkGroup>& out) {
  return required(key, out, to_bookmark_groups);
}

}  // namespace orvelle::detail
