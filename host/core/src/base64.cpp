// Standard Base64.
#include "orvelle/base64.hpp"

#include <array>
#include <cstdint>

namespace orvelle {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time, so decoding a symbol is one array lookup. Bytes outside the
// alphabet keep -1, and that includes '=', so a decoder has to settle padding by position before
// it looks a byte up.
constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (int& v : t) v = -1;
  // Stops at 64 to leave out the literal's closing NUL, which must stay -1 like other foreign
  // bytes.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<int, 256> kTable = make_table();

// Quotes printable ASCII and shows the rest as hex, so a space reads as byte 0x20 and the message
// stays plain ASCII whatever the input held.
std::string symbol_text(unsigned char c) {
  if (c >= 0x21 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  static const char hex[] = "0123456789abcdef";
  return std::string("byte 0x") + hex[c >> 4] + hex[c & 15];
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
  for (; i + 3 <= n; i += 3) {
    // Reading through unsigned char keeps bytes from 0x80 up from being sign-extended into their
    // neighbours. "Man" packs to 0x4D616E, which splits into 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte fills two symbols and leaves four zero bits at the end: "M" becomes "TQ==".
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t(p[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Expected<std::string> base64_decode_strict(std::string_view text) {
  const std::size_t n = text.size();
  // Empty text passes this test, skips the loop and decodes to an empty string.
  if (n % 4 != 0) {
    return Expected<std::string>::failure("invalid Base64: length " + std::to_string(n) + " is not a multiple of 4");
  }
  std::size_t pad = 0;
  if (n >= 1 && text[n - 1] == '=') pad = (n >= 2 && text[n - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(n / 4 * 3);
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t v = 0;
    const bool last = i + 4 == n;
    // Only the last group may be short. A '=' anywhere earlier is looked up like a symbol, gets -1
    // and is reported with its offset.
    const std::size_t symbols = last ? 4 - pad : 4;
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      int d = 0;
      if (k < symbols) {
        d = kTable[c];
        if (d < 0) {
          return Expected<std::string>::failure("invalid Base64 symbol " + symbol_text(c) + " at offset " +
                                                std::to_string(i + k));
        }
      } else if (c != '=') {
        return Expected<std::string>::failure("invalid Base64 padding at offset " + std::to_string(i + k));
      }
      // A padding position shifts in six zero bits, so the byte positions below are the same for
      // full and short groups.
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (symbols >= 3) out += static_cast<char>((v >> 8) & 0xff);
    if (symbols == 4) out += static_cast<char>(v & 0xff);
    // Bits a padded group does not carry must be zero (one text, one value).
    if ((symbols == 2 && (v & 0xffff)) || (symbols == 3 && (v & 0xff))) {
      // "TR==" packs to 0x4D1000 and is refused here for its 0x1000, while "TQ==" packs to
      // 0x4D0000 and gives "M".
      return Expected<std::string>::failure("invalid Base64: last symbol at offset " + std::to_string(i + symbols - 1) +
                                            " carries stray bits");
    }
  }
  return Expected<std::string>::success(std::move(out));
}

}  // namespace orvelle
