// The addresses the page may reach through the host's HTTP client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvelle {

// True when `url` is an https address on one of the allowed hosts. On refusal
// `refusal` (when given) receives the text the page sees.
bool http_url_allowed(std::string_view url, std::string* refusal);

// An answer's body is read to at most this many bytes (a page-given limit
// can only lower it), and the whole transfer may take at most this long: a
// runaway or stalling host never makes the host hold unbounded memory or
// keep a request open for ever.
inline constexpr std::int64_t kHttpMaxBodyBytes = 64LL * 1024 * 1024;
inline constexpr int kHttpTransferTimeoutMs = 60000;

// The text the page sees for a transfer given up at the time limit.
std::string http_timeout_text();

}  // namespace orvelle
