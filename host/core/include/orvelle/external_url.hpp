// Checks a link before the host hands it to the desktop's browser opener.
#pragma once

#include <string>
#include <string_view>

namespace orvelle {

// Empty when the URL may be opened: it begins with exactly "http://" or
// "https://" (lower case) and holds no white space, control character or
// invalid UTF-8. Otherwise the refusal text ("只允许 http/https", …).
std::string external_url_refusal(std::string_view url);

}  // namespace orvelle
