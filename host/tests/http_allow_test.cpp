/*
 * Checks http_url_allowed against a table of URLs, each paired with the expected verdict; every
 * row runs as a test of its own.
 */
#include <gtest/gtest.h>

#include "orvelle/http_allow.hpp"

namespace {

struct Case {
  const char* url;
  bool allowed;
};

class HttpAllowTest : public ::testing::TestWithParam<Case> {};

// A refusal must also fill in the reason, while for an allowed URL the text is only printed if the
// verdict is wrong.
TEST_P(HttpAllowTest, MatchesOnlyHttpsOnListedHosts) {
  std::string why;
  EXPECT_EQ(orvelle::http_url_allowed(GetParam().url, &why), GetParam().allowed) << GetParam().url << " " << why;
  if (!GetParam().allowed) {
    EXPECT_FALSE(why.empty());
  }
}

// Scheme and host match in any letter case. Writing port 443 changes nothing, as it is the https
// default, but 8443 is refused. The empty string must be refused too.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpAllowTest,
    ::testing::Values(Case{"https://bucket.oss-cn.aliyuncs.com/a/b.png", true},
                      Case{"HTTPS://Bucket.Aliyuncs.COM/x", true},
                      Case{"https://market.orvelle.app/index.json", true},
                      Case{"https://market.orvelle.app:443/index.json", true},
                      Case{"https://aliyuncs.com/x", false},            // the bare domain is not a subdomain
                      Case{"https://evilaliyuncs.com/x", false},         // suffix without a dot
                      Case{"https://aliyuncs.com.evil.net/x", false},
                      Case{"http://bucket.aliyuncs.com/x", false},       // plain http
                      Case{"https://user@bucket.aliyuncs.com/x", false}, // credentials
                      Case{"https://market.orvelle.app:8443/x", false},
                      Case{"https://sub.market.orvelle.app/x", false},    // whole-host entries match that host only
                      Case{"file:///etc/passwd", false}, Case{"", false}));

}  // namespace
