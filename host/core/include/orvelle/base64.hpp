// Standard Base64 (RFC 4648 alphabet, "=" padding) shared by the commands
// that carry bytes in JSON texts.
#pragma once

#include <string>
#include <string_view>

#include "orvelle/expected.hpp"

namespace orvelle {

std::string base64_encode(std::string_view bytes);

// Strict: standard alphabet, length a multiple of 4, padding required and
// only at the end, no stray bits in the last symbol. The error names what is
// wrong and where.
Expected<std::string> base64_decode_strict(std::string_view text);

}  // namespace orvelle
