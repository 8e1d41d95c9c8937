// The test program's addresses: the loopback fakes of the end-to-end tests,
// and the update key the test set-up made (build/test-keys).
#include "endpoints.hpp"

namespace orvelle::shell {

const Endpoints& endpoints() {
  static constexpr Endpoints kTest{
      .market_index = "http://127.0.0.1:30092/market/index.json",
      .update_feed = "http://127.0.0.1:30092/updates/feed/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}",
      .update_public_key = ORVELLE_TEST_UPDATE_PUBLIC_KEY,
      .test_build = true,
  };
  return kTest;
}

}  // namespace orvelle::shell
