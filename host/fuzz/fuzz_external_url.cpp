// The checks of links the page asks the host to open, and of addresses its
// HTTP client may reach. Each run also checks what they promise: an opened
// link begins with "http://" or "https://", holds no white space or control
// character, and its opener form keeps every byte but the percent-encoded
// ones.
//
// Input: the URL text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvelle/external_url.hpp"
#include "orvelle/http_allow.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  std::string refusal;
  const bool allowed = orvelle::http_url_allowed(url, &refusal);
  if (allowed != refusal.empty()) std::abort();
  if (allowed) {
    // Only https addresses, the scheme in any case.
    if (url.size() < 8) std::abort();
    for (std::size_t i = 0; i < 8; ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != "https://"[i]) std::abort();
    }
  }

  if (!orvelle::external_url_refusal(url).empty()) return 0;
  if (!url.starts_with("http://") && !url.starts_with("https://")) std::abort();
  for (unsigned char ch : url) {
    if (ch <= 0x20 || ch == 0x7F) std::abort();
  }
  const std::string out = orvelle::external_url_for_opener(url);
  // What a URL parser refuses is gone, every "%" starts an escape, the form
  // is stable, and the bytes outside escapes are the link's own.
  auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  const std::string_view refused = "\"<>\\^`{|}";
  std::string kept_out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (refused.find(out[i]) != std::string_view::npos) std::abort();
    if (out[i] == '%') {
      if (i + 2 >= out.size() || !is_hex(out[i + 1]) || !is_hex(out[i + 2])) std::abort();
      i += 2;
    } else {
      kept_out += out[i];
    }
  }
  std::string kept_in;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (refused.find(url[i]) != std::string_view::npos) continue;
    if (url[i] == '%') {
      if (i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2])) i += 2;
      continue;
    }
    kept_in += url[i];
  }
  if (kept_in != kept_out) std::abort();
  if (orvelle::external_url_for_opener(out) != out) std::abort();
  return 0;
}
