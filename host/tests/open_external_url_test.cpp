/*
 * Runs the open_external_url command through a Dispatcher over a FakeHost that records the links
 * passed to its opener. Rows of one table give a link, the refusal text it should draw and, where
 * escaping changes it, the text the opener should get. The parameterized test sends a row through
 * handle, then compares the answer, the direct result of external_url_refusal and the recorded
 * links. A separate test lets the opener itself fail and expects its error text back.
 */
#include <gtest/gtest.h>

#include "orvelle/dispatcher.hpp"
#include "orvelle/external_url.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

using testing::Answers;
using testing::FakeHost;
using testing::QueueExecutor;
using testing::TempDir;

struct UrlCase {
  const char* label;
  std::string url;
  std::string refusal;  // empty: opened
  std::string opened = {};  // what the opener gets, when not the URL itself
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.label; }

// A percent sign is kept only before two hex digits: in 100%/a%41%2 the %41 stays, while the other
// two become %25, giving 100%25/a%41%252. Non-ASCII letters pass unescaped. The scheme is judged
// before whitespace, so the leading space row expects the scheme text. The NUL row gives its
// length, 22, because a string built from the bare literal would end at the NUL.
const UrlCase kUrls[] = {
    {"plain https", "https://example.com/a?b=1", ""},
    {"plain http", "http://127.0.0.1:8080/", ""},
    {"shell metacharacters stay one argument", "https://x.test/?a=1&calc&b=|whoami;rm%20-rf", "",
     "https://x.test/?a=1&calc&b=%7Cwhoami;rm%20-rf"},
    {"quotes and carets", "https://x.test/\"^%PATH%'`$(id)`", "", "https://x.test/%22%5E%25PATH%25'%60$(id)%60"},
    {"a bar in the path", "https://x.test/a|b", "", "https://x.test/a%7Cb"},
    {"a literal percent next to an escape", "https://x.test/100%/a%41%2", "", "https://x.test/100%25/a%41%252"},
    {"braces, angle brackets and a backslash", "https://x.test/{a}<b>\\c", "", "https://x.test/%7Ba%7D%3Cb%3E%5Cc"},
    {"non-ASCII path", "https://例子.测试/路径", ""},
    {"capital scheme", "HTTPS://example.com", "只允许 http/https"},
    {"mixed case scheme", "Http://example.com", "只允许 http/https"},
    {"javascript", "javascript:alert(1)", "只允许 http/https"},
    {"file", "file:///etc/passwd", "只允许 http/https"},
    {"scheme without slashes", "https:example.com", "只允许 http/https"},
    {"leading space", " https://example.com", "只允许 http/https"},
    {"empty", "", "只允许 http/https"},
    {"inner space", "https://example.com/a b", "链接不能包含空白或控制字符"},
    {"trailing newline", "https://example.com/\n", "链接不能包含空白或控制字符"},
    {"tab", "https://example.com/\tx", "链接不能包含空白或控制字符"},
    {"NUL byte", std::string("https://example.com/\0x", 22), "链接不能包含空白或控制字符"},
    {"DEL", "https://example.com/\x7f", "链接不能包含空白或控制字符"},
    {"ideographic space", "https://example.com/\u3000x", "链接不能包含空白或控制字符"},
    {"no-break space", "https://example.com/\u00a0x", "链接不能包含空白或控制字符"},
    {"line separator", "https://example.com/\u2028x", "链接不能包含空白或控制字符"},
    {"C1 control", "https://example.com/\u0085x", "链接不能包含空白或控制字符"},
    {"invalid UTF-8", "https://example.com/\xff", "链接不是有效的 UTF-8 文本"},
    {"overlong encoding of a slash", "https://example.com/\xc0\xaf", "链接不是有效的 UTF-8 文本"},
};

class OpenExternalUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(OpenExternalUrl, OpensCheckedLinksAsOneUnchangedArgument) {
  const UrlCase& c = GetParam();
  TempDir tmp;
  FakeHost host(tmp.path());
  QueueExecutor exec;
  Dispatcher d(host, exec);
  Answers answers;
  d.handle("open_external_url", json{{"url", c.url}}, answers.responder());
  // Nothing runs the queued executor here, so the answer has to come from within handle itself.
  // The assertion also guards the indexing of results[0] below.
  ASSERT_EQ(answers.results.size(), 1u);  // synchronous
  // The checker and the command must agree on the text, with an empty string meaning accepted.
  EXPECT_EQ(external_url_refusal(c.url), c.refusal);
  if (c.refusal.empty()) {
    EXPECT_TRUE(answers.results[0].ok) << answers.results[0].error;
    EXPECT_TRUE(answers.results[0].value.is_null());
    ASSERT_EQ(host.opened_urls.size(), 1u);
    EXPECT_EQ(host.opened_urls[0], c.opened.empty() ? c.url : c.opened);
  } else {
    EXPECT_EQ(answers.results[0].error, c.refusal);
    // A refusal has to come before the opener is called, not just be reported afterwards.
    EXPECT_TRUE(host.opened_urls.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OpenExternalUrl, ::testing::ValuesIn(kUrls));

TEST(OpenExternalUrlFailure, AnswersTheOpenersError) {
  TempDir tmp;
  FakeHost host(tmp.path());
  // The link used below is a plain https one that passes the check, so the error can only come
  // from the opener.
  host.open_error = "没有可用的浏览器";
  QueueExecutor exec;
  Dispatcher d(host, exec);
  Answers answers;
  d.handle("open_external_url", json{{"url", "https://example.com"}}, answers.responder());
  ASSERT_EQ(answers.results.size(), 1u);
  EXPECT_EQ(answers.results[0].error, "没有可用的浏览器");
}

}  // namespace
}  // namespace orvelle
