/*
 * Splits web addresses into scheme, user info, host, port and rest, and writes them back in one
 * normalised form. parse_web_url does the splitting and the other free functions build on it. A
 * scheme other than http or https also parses, but with only the scheme filled in, so those
 * functions check the scheme again before they use the result.
 */
#include "orvelle/web_url.hpp"
#include "text_cat.hpp"

#include <cctype>

namespace orvelle {

namespace {

using detail::cat;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters a host name never holds (they end it or belong to other parts).
bool forbidden_in_host(char c) {
  return std::string_view(" #%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool is_web_scheme(std::string_view s) { return s == "http" || s == "https"; }

}  // namespace

std::string WebUrl::text() const {
  // Only the scheme was kept for these, so "mailto:a@b" comes back as "mailto:".
  if (!is_web_scheme(scheme)) return cat(scheme, ":");
  return cat(scheme, "://", userinfo, userinfo.empty() ? "" : "@", host, port.empty() ? "" : ":", port, rest);
}

std::string WebUrl::origin() const {
  return cat(scheme, "://", host, port.empty() ? "" : ":", port);
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The unsigned cast matters: with a signed char, bytes from 0x80 up would be negative and be
    // refused here as control characters.
    if (b <= 0x20 || b == 0x7F) return std::nullopt;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  WebUrl u;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    u.scheme += lower(c);
  }
  if (!is_web_scheme(u.scheme)) return u;

  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('\\') != std::string_view::npos) return std::nullopt;

  // The last '@' divides, so "a@b@host" has the user info "a@b" and the host "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed address holds colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8080" gives the host "[::1]" and the port "8080".
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (host.size() < 3) return std::nullopt;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    }
  } else {
    if (const size_t pc = host.rfind(':'); pc != std::string_view::npos) {
      port = host.substr(pc + 1);
      host = host.substr(0, pc);
    }
    for (char c : host) {
      if (forbidden_in_host(c)) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) u.host += lower(c);

  // The port: digits only, at most 65535, the scheme's default left out.
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so a long run of digits cannot overflow the value.
      if (value > 65535) return std::nullopt;
    }
    const bool is_default = (u.scheme == "http" && value == 80) || (u.scheme == "https" && value == 443);
    // Written from the number, which drops leading zeros: "08080" becomes "8080". A bare colon
    // with no digits counts as no port.
    if (!is_default) u.port = std::to_string(value);
  }
  // The rest starts with a slash in every case: "?q=1" becomes "/?q=1" and an empty tail becomes
  // "/".
  u.rest = (tail.empty() || tail[0] != '/') ? cat("/", tail) : std::string(tail);
  return u;
}

std::optional<std::string> http_url_filter(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed || !is_web_scheme(parsed->scheme)) return std::nullopt;
  // The caller's own text is handed back, not the normalised form.
  return std::string(url);
}

Expected<std::string> validate_cwv_url(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return Expected<std::string>::failure("没有网址");
  std::string full(text);
  // Done before parsing, since "example.com:8080" would otherwise be read as having the scheme
  // "example.com".
  if (full.find("://") == std::string::npos) full.insert(0, "https://");
  auto parsed = parse_web_url(full);
  if (!parsed) return Expected<std::string>::failure("网址格式不合法");
  if (!is_web_scheme(parsed->scheme)) return Expected<std::string>::failure("只允许 http/https");
  return Expected<std::string>::success(parsed->text());
}

// Leaves out user info, path and query, which may hold private data; text that does not parse is
// logged as "-".
std::string url_for_log(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed || !is_web_scheme(parsed->scheme)) return parsed ? cat(parsed->scheme, ":") : std::string("-");
  return parsed->origin();
}

}  // namespace orvelle
