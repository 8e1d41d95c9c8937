/*
 * Makes and compares random keys, and turns file paths into percent-encoded address paths and
 * back. decode_address_path undoes what encode_address_path writes, provided the path is absolute,
 * free of NUL bytes and within the length limit. The last two functions judge by shape alone
 * whether an address carries an answer token or is a blob address of a given origin. Nothing here
 * keeps state, and decoding neither resolves dots or links nor consults a scope.
 */
#include "orvelle/file_channel.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "orvelle/fs_scope.hpp"

namespace orvelle::file_channel {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Every byte of a path needs at most three characters, and paths the scope
// takes are at most 4,095 bytes: anything longer is refused before decoding.
constexpr size_t kMaxEncoded = 3 * 4095;

}  // namespace

std::string new_key() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may be interrupted or hand over fewer bytes than asked, so the loop goes on until
  // all 32 are filled.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No randomness means no key anyone could rely on: the program cannot
      // offer the byte path safely, and it must not run with a guessable one.
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  out.reserve(64);
  // Each byte becomes two digits, high half first: 0xa7 gives "a7", and 32 bytes give 64
  // characters.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool key_matches(std::string_view presented, std::string_view key) {
  if (key.empty() || presented.size() != key.size()) return false;
  unsigned char diff = 0;
  // The differences are gathered over the whole key, not returned at the first one, so the time
  // taken does not tell how much of a guess was right.
  for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(presented[i] ^ key[i]);
  return diff == 0;
}

Expected<std::string> decode_address_path(std::string_view address_path) {
  using R = Expected<std::string>;
  if (!address_path.starts_with(kAddressPrefix)) return R::failure("不是文件地址");
  std::string_view enc = address_path.substr(kAddressPrefix.size());
  if (enc.empty()) return R::failure("文件地址没有路径");
  if (enc.size() > kMaxEncoded) return R::failure(kPathTooLong);
  std::string out;
  out.reserve(enc.size());
  for (size_t i = 0; i < enc.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(enc[i]);
    if (c == '%') {
      if (i + 2 >= enc.size()) return R::failure("文件地址编码无效");
      const int hi = hex_value(enc[i + 1]);
      const int lo = hex_value(enc[i + 2]);
      if (hi < 0 || lo < 0) return R::failure("文件地址编码无效");
      // For "%41" hi is 4 and lo is 1, so 4 * 16 + 1 = 65 is stored, the letter A.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    // The engine hands over the encoded form: a raw control, space or
    // non-ASCII byte means the address was not made by the page.
    if (c <= 0x20 || c >= 0x7f) return R::failure("文件地址编码无效");
    out.push_back(static_cast<char>(c));
  }
  // A NUL can only arrive as "%00", so it is looked for after decoding. enc was not empty, so out
  // holds at least one byte and front() below has something to read.
  if (out.find('\0') != std::string::npos) return R::failure(kNulRefusal);
  if (out.front() != '/') return R::failure("路径必须是绝对路径：" + out);
  return R::success(std::move(out));
}

std::string encode_address_path(std::string_view path) {
  std::string out(kAddressPrefix);
  out.reserve(out.size() + path.size() * 3);
  for (unsigned char c : path) {
    // A slash is not in the unreserved set and gets encoded too: "/a b" becomes the prefix
    // followed by "%2Fa%20b".
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
  return out;
}

std::string answer_token(std::string_view address_path) {
  if (!address_path.starts_with(kAnswerPrefix)) return {};
  std::string_view token = address_path.substr(kAnswerPrefix.size());
  if (token.size() != 64) return {};
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return std::string(token);
}

bool is_page_blob_address(std::string_view address, std::string_view origin) {
  if (origin.empty() || !address.starts_with("blob:")) return false;
  address.remove_prefix(5);
  if (!address.starts_with(origin)) return false;
  address.remove_prefix(origin.size());
  // The slash must follow at once, or a longer origin that merely begins with the given one would
  // pass.
  if (!address.starts_with('/')) return false;
  address.remove_prefix(1);
  if (address.size() != 36) return false;
  for (size_t i = 0; i < address.size(); ++i) {
    const char c = address[i];
    // Groups of 8, 4, 4, 4 and 12 digits with four dashes make up the 36 characters.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace orvelle::file_channel
