// Reading of web addresses that the page hands to the host for live web
// pages (child views over the canvas, the browser window). No GUI types: the
// shell's URL class checks the result once more before a view loads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvelle/expected.hpp"

namespace orvelle {

// The parts of an absolute address. For http and https `host` is never
// empty; for other schemes only `scheme` is filled.
struct WebUrl {
  std::string scheme;  // lower case
  std::string userinfo;
  std::string host;    // lower case for ASCII names; IPv6 literals keep their brackets
  std::string port;    // digits as written without leading zeros, empty when absent or the scheme's default
  std::string rest;    // path, query and fragment ("/" at least for http and https)

  // scheme://[userinfo@]host[:port]rest
  std::string text() const;
  // scheme://host[:port]: what may be written to a log (paths and queries
  // carry tokens).
  std::string origin() const;
};

// Parses an absolute address. Nothing for text that is not one: no scheme,
// white space or control characters, a malformed port, an http(s) address
// without a host.
std::optional<WebUrl> parse_web_url(std::string_view text);

// The address when its scheme is http or https, else nothing.
std::optional<std::string> http_url_filter(std::string_view url);

// An address for a child view: trimmed ("没有网址" when empty), "https://"
// put in front when it holds no "://", parsed ("网址格式不合法"), http or
// https only ("只允许 http/https"). Answers the normalised address.
Expected<std::string> validate_cwv_url(std::string_view text);

// The origin of an address for a log line; "-" when it does not parse.
std::string url_for_log(std::string_view url);

}  // namespace orvelle
