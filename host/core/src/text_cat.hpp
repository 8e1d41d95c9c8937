// Joining texts for messages (internal).
#pragma once

#include <string>
#include <string_view>

namespace orvelle::detail {

// One append per part: GCC 12 warns wrongly about chains of string "+".
template <class... T>
std::string cat(const T&... parts) {
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return s;
}

}  // namespace orvelle::detail
