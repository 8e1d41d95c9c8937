// open_external_url: hands an http(s) link to the user's browser.
#include <cstdint>

#include "orvelle/command_bodies.hpp"
#include "orvelle/external_url.hpp"
#include "orvelle/host_api.hpp"

namespace orvelle {

namespace {

// Decodes one UTF-8 sequence at `i`; false for an invalid one.
bool next_code_point(std::string_view s, size_t& i, std::uint32_t& cp) {
  // Plain char may be signed, and a byte such as 0xE4 would then compare as negative; the cast
  // keeps it at 228.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  // The lead byte gives the length; a continuation byte or 0xF8 and above gives 0 and is refused.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 80 decode
  // to 0, below the two-byte minimum of 0x80.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

bool is_space_or_control(std::uint32_t cp) {
  if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;  // C0, space, DEL, C1, no-break space
  switch (cp) {
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200B;
  }
}

}  // namespace

std::string external_url_refusal(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return "只允许 http/https";
  for (size_t i = 0; i < url.size();) {
    std::uint32_t cp = 0;
    if (!next_code_point(url, i, cp)) return "链接不是有效的 UTF-8 文本";
    if (is_space_or_control(cp)) return "链接不能包含空白或控制字符";
  }
  return {};
}

// Expects a link that external_url_refusal has accepted. Only ASCII characters are escaped, so
// bytes of longer UTF-8 sequences pass unchanged, and a second run would change nothing.
std::string external_url_for_opener(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    // A percent sign counts as an escape only with two hex digits after it: "%2F" stays, while
    // "100%" becomes "100%25".
    const bool lone_percent = c == '%' && !(i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2]));
    const bool not_in_urls = std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
    if (lone_percent || not_in_urls) {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      // High half first: "<" is 0x3C and becomes "%3C".
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

CommandResult open_external_url_body(HostApi& host, const OpenExternalUrlArgs& args) {
  // The check runs on the link as given, before escaping, and a refusal returns before the host is
  // asked to open anything.
  if (std::string refusal = external_url_refusal(args.url); !refusal.empty()) {
    return CommandResult::failure(refusal);
  }
  if (std::optional<std::string> err = host.open_url(external_url_for_opener(args.url))) {
    return CommandResult::failure(*err);
  }
  return CommandResult::success(nullptr);
}

}  // namespace orvelle
