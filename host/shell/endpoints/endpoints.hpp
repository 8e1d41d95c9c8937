// Remote addresses and keys compiled into the program. The shipped program
// and the test program (`orvelle-test`, built with ORVELLE_TEST_ENDPOINTS)
// differ only in the source that defines these; neither reads them from the
// environment.
#pragma once

#include <string_view>

namespace orvelle::shell {

struct Endpoints {
  // The plugin market's index; the page resolves package and script
  // addresses against it.
  std::string_view market_index;
  // The update feed's address (may hold {{target}}, {{arch}},
  // {{current_version}}, {{bundle_type}}); empty when this build has none,
  // and then no update request is ever made.
  std::string_view update_feed;
  // Base64 text of the minisign public key file that update packages must
  // verify against; empty when this build has none.
  std::string_view update_public_key;
  // True only in the test program, whose addresses point at the loopback
  // fakes on 127.0.0.1:30092 (plain http is accepted there and nowhere else).
  bool test_build = false;
};

const Endpoints& endpoints();

}  // namespace orvelle::shell
