// Remote addresses compiled into the program. The shipped program and the
// test program (`orvelle-test`, built with ORVELLE_TEST_ENDPOINTS) differ only
// in the source that defines these; neither reads them from the environment.
#pragma once

#include <string_view>

namespace orvelle::shell {

struct Endpoints {
  // The plugin market's index; the page resolves package and script
  // addresses against it.
  std::string_view market_index;
  // True only in the test program, whose addresses point at the loopback
  // fakes on 127.0.0.1:30092.
  bool test_build = false;
};

const Endpoints& endpoints();

}  // namespace orvelle::shell
