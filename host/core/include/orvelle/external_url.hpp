// Checks a link before the host hands it to the desktop's browser opener.
#pragma once

#include <string>
#include <string_view>

namespace orvelle {

// Empty when the URL may be opened: it begins with exactly "http://" or
// "https://" (lower case) and holds no white space, control character or
// invalid UTF-8. Otherwise the refusal text ("只允许 http/https", …).
std::string external_url_refusal(std::string_view url);

// A checked URL as the host hands it on: every "%" that does not start a
// percent-escape becomes "%25", and the ASCII characters that URLs do not
// allow (" < > \ ^ ` { | }) are percent-encoded, so that a URL parser
// accepts what the user's link meant. Everything else is unchanged
// (non-ASCII text is left to the parser, which knows host names from paths).
std::string external_url_for_opener(std::string_view url);

}  // namespace orvelle
