#include "endpoints.hpp"

namespace orvelle::shell {

const Endpoints& endpoints() {
  static constexpr Endpoints kShipped{
      .market_index = "https://market.orvelle.app/index.json",
      .test_build = false,
  };
  return kShipped;
}

}  // namespace orvelle::shell
