// The addresses the page may reach through the host's HTTP client.
#pragma once

#include <string>
#include <string_view>

namespace orvelle {

// True when `url` is an https address on one of the allowed hosts. On refusal
// `refusal` (when given) receives the text the page sees.
bool http_url_allowed(std::string_view url, std::string* refusal);

}  // namespace orvelle
