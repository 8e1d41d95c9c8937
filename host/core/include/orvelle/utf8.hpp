// Texts that go to the page travel as JSON strings and must be valid UTF-8,
// while paths on Linux are arbitrary bytes.
#pragma once

#include <string>
#include <string_view>

namespace orvelle {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace orvelle
