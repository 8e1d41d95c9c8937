// The test program's addresses: the loopback fakes of the end-to-end tests.
#include "endpoints.hpp"

namespace orvelle::shell {

const Endpoints& endpoints() {
  static constexpr Endpoints kTest{
      .market_index = "http://127.0.0.1:30092/market/index.json",
      .test_build = true,
  };
  return kTest;
}

}  // namespace orvelle::shell
