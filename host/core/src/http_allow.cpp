/*
 * Checks a URL against a fixed allow-list. The scheme is tested first, then the authority is cut
 * out and reduced to a bare lower-case host, which must equal a whole host or lie under a wildcard
 * domain. The first failed step ends the check with its reason, and no state is kept between
 * calls.
 */
#include "orvelle/http_allow.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace orvelle {
namespace {

// Object-storage and CDN domains from which generated images are fetched:
// any subdomain of these, https only, any path.
constexpr std::array<std::string_view, 9> kWildcardDomains = {
    "aliyuncs.com",  "volces.com",       "myqcloud.com",           "amazonaws.com",       "cloudfront.net",
    "r2.dev",        "googleusercontent.com", "blob.core.windows.net", "oaiusercontent.com",
};

// The maker's own hosts: plugin market, downloads and sources.
constexpr std::array<std::string_view, 3> kWholeHosts = {
    "market.orvelle.app",
    "download.orvelle.app",
    "src.orvelle.app",
};

// The size test demands a character before the dot, so ".r2.dev" (7, not above 6 + 1) fails; it
// also keeps the subtractions from wrapping.
bool ends_with_domain(std::string_view host, std::string_view domain) {
  // A strict subdomain: "x.domain", never "domain" itself nor "evildomain".
  return host.size() > domain.size() + 1 && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

// `refusal` may be null, and is left untouched when the URL is allowed.
bool http_url_allowed(std::string_view url, std::string* refusal) {
  auto refuse = [&](const char* why) {
    if (refusal) *refusal = std::string("url not allowed: ") + why;
    return false;
  };
  constexpr std::string_view kPrefix = "https://";
  if (url.size() <= kPrefix.size()) return refuse("only https addresses");
  std::string lower(url.substr(0, kPrefix.size()));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != kPrefix) return refuse("only https addresses");
  std::string_view rest = url.substr(kPrefix.size());
  // Without a delimiter `end` is npos and the whole rest is the authority. An '@' later in the
  // path is not refused.
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return refuse("credentials in the address");
  if (authority.find_first_of(" \t\r\n\\") != std::string_view::npos) return refuse("bad host");
  std::string host(authority);
  // An empty port ("a.r2.dev:") is refused too.
  if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port != "443") return refuse("only the https port");
    host.resize(colon);
  }
  // The lists are lower case and compared byte for byte.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  // After the port is cut, "a.r2.dev.:443" ends as "a.r2.dev"; a lone "." becomes empty and is
  // refused next.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return refuse("no host");
  for (auto h : kWholeHosts) {
    if (host == h) return true;
  }
  for (auto d : kWildcardDomains) {
    if (ends_with_domain(host, d)) return true;
  }
  return refuse("host not in the allow-list");
}

std::string http_timeout_text() { return "请求超时：60 秒内未完成传输"; }

}  // namespace orvelle
