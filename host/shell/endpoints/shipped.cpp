// The shipped program's addresses. The update feed and its key are set when
// packaging (CMake cache variables); a build without them has none.
#include "endpoints.hpp"

namespace orvelle::shell {

const Endpoints& endpoints() {
  static constexpr Endpoints kShipped{
      .market_index = "https://market.orvelle.app/index.json",
      .update_feed = ORVELLE_UPDATE_FEED_URL,
      .update_public_key = ORVELLE_UPDATE_PUBLIC_KEY,
      .test_build = false,
  };
  return kShipped;
}

}  // namespace orvelle::shell
