// The shell bridge's entry as the page's channel reaches it: an operation
// name and an argument text, decoded and type-checked.
//
// Input: the operation name up to the first NUL, then the argument text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge_input.hpp"

using namespace orvelle;
using namespace orvelle::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  if (nul == std::string_view::npos) return 0;
  std::string_view op = in.substr(0, nul);
  std::string_view args = in.substr(nul + 1);
  std::string answer;
  run_guarded(
      [&] {
        Expected<BridgeCall> r = decode_bridge_call_text(op, args);
        // Refusals reach the page as JSON strings: they must print.
        answer = r ? "ok" : json(r.error()).dump();
      },
      [&](std::string text) {
        // Decoding page input must never throw.
        (void)text;
        std::abort();
      });
  return 0;
}
