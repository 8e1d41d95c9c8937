/*
 * Copies text into a string that is valid UTF-8, putting U+FFFD in place of each byte that starts
 * no valid sequence. A first scan measures the valid prefix, so fully valid input is copied whole;
 * from the first bad byte on, the text is rebuilt piece by piece.
 */
#include "orvelle/utf8.hpp"

#include <cstdint>

namespace orvelle {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t valid_sequence(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  std::uint32_t cp = len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
  // two-byte minimum 0x80.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = valid_sequence(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    size_t n = valid_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // One byte at a time, so a valid character right after a bad byte is kept.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace orvelle
