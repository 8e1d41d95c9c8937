/*
 * Checks address parsing, label building, number clamping, log writing, the webview commands and
 * the idle-close rule. The helpers are called directly with fixed inputs. The commands run through
 * a real dispatcher with a queue executor, and their bodies talk to a fake port that keeps views
 * in a map, so a test can compare the answer, the port's state and the log text after one call.
 * View state and the log file last for one test, but the counter that thins out bounds lines is
 * shared by the whole process, so its test works from the current count.
 */
#include "orvelle/webviews.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "orvelle/dispatcher.hpp"
#include "orvelle/web_url.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

using testing::Answers;
using testing::FakeHost;
using testing::QueueExecutor;
using testing::TempDir;

// ---------------------------------------------------------------- addresses

struct UrlCase {
  const char* in;
  bool ok;
  const char* out;  // the address, or the error text
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to name a failing row;
// without it the struct would be printed as raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class CwvUrl : public ::testing::TestWithParam<UrlCase> {};
// Stops at the first assertion if success and expectation differ, so the comparison after it looks
// at the right kind of text: the address for an accepted row, the message for a refused one.
TEST_P(CwvUrl, ValidatesAndNormalises) {
  auto r = validate_cwv_url(GetParam().in);
  ASSERT_EQ(r.ok(), GetParam().ok) << (r.ok() ? r.value() : r.error());
  EXPECT_EQ(r.ok() ? r.value() : r.error(), GetParam().out);
}
INSTANTIATE_TEST_SUITE_P(
    Table, CwvUrl,
    ::testing::Values(UrlCase{"  ", false, "没有网址"}, UrlCase{"", false, "没有网址"},
                      UrlCase{"\t\n", false, "没有网址"}, UrlCase{"ftp://x", false, "只允许 http/https"},
                      UrlCase{"file:///etc/passwd", false, "只允许 http/https"},
                      UrlCase{"orvelle://app/index.html", false, "只允许 http/https"},
                      UrlCase{"http://", false, "网址格式不合法"}, UrlCase{"https://:8080/", false, "网址格式不合法"},
                      UrlCase{"http://a b/", false, "网址格式不合法"}, UrlCase{"http://x:99999/", false, "网址格式不合法"},
                      UrlCase{"http://x:8o/", false, "网址格式不合法"}, UrlCase{"http://[::1/", false, "网址格式不合法"},
                      UrlCase{"javascript:alert(1)", false, "网址格式不合法"},
                      UrlCase{"example.com/a?q=1", true, "https://example.com/a?q=1"},
                      UrlCase{"  HTTP://Example.COM:80  ", true, "http://example.com/"},
                      UrlCase{"https://x.cn:443?q", true, "https://x.cn/?q"},
                      UrlCase{"http://127.0.0.1:8080/a.html#f", true, "http://127.0.0.1:8080/a.html#f"},
                      UrlCase{"http://[::1]:81/", true, "http://[::1]:81/"},
                      UrlCase{"https://例子.cn/路径", true, "https://例子.cn/路径"}));

// Scheme, host and an explicit port survive; user info, path, query and fragment are dropped,
// because they can carry passwords or tokens. Text that does not parse becomes "-", so none of it
// reaches the log.
TEST(WebUrl, LogFormKeepsOnlyTheOrigin) {
  EXPECT_EQ(url_for_log("http://u:pw@127.0.0.1:8080/a.html?token=SECRET123#x"), "http://127.0.0.1:8080");
  EXPECT_EQ(url_for_log("https://Example.com/p?q"), "https://example.com");
  EXPECT_EQ(url_for_log("not a url"), "-");
}

TEST(WebUrl, HttpFilterPassesOnlyWebSchemes) {
  EXPECT_EQ(http_url_filter("https://a.cn/x").value_or("-"), "https://a.cn/x");
  EXPECT_EQ(http_url_filter("HTTP://a.cn").value_or("-"), "HTTP://a.cn");
  EXPECT_FALSE(http_url_filter("mailto:a@b.cn"));
  EXPECT_FALSE(http_url_filter("javascript:alert(1)"));
  EXPECT_FALSE(http_url_filter("orvelle://app/index.html"));
}

TEST(BrowserTarget, ParsesWithoutAddingAScheme) {
  struct C {
    const char* in;
    const char* out;  // url, or error
    // Null marks a row that must be refused, and then the field above holds the error text.
    const char* title;
  };
  const C cases[] = {
      {"127.0.0.1:8080/a.html", "网址格式不合法", nullptr},
      {"ftp://x.cn/", "只允许 http/https", nullptr},
      {"HTTP://127.0.0.1:8080/a.html", "http://127.0.0.1:8080/a.html", "127.0.0.1"},
      {"https://Docs.Example.org/x?y", "https://docs.example.org/x?y", "docs.example.org"},
  };
  for (const C& c : cases) {
    auto r = browser_target(c.in);
    SCOPED_TRACE(c.in);
    if (!c.title) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.out);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value().url, c.out);
      EXPECT_EQ(r.value().title, c.title);
    }
  }
}

// ---------------------------------------------------------------- labels and numbers

TEST(CwvLabel, DifferentIdsNeverShareALabel) {
  // The two lengths lie on either side of the cut. An id of 40 characters is kept whole; one of 60
  // becomes its first 31 characters, a hyphen and 8 hex digits, which is 40 again.
  const std::string forty(40, 'a'), sixty(60, 'b');
  EXPECT_EQ(cwv_label("t1"), "cwv-t1");
  EXPECT_EQ(cwv_label("n1700000000000_42"), "cwv-n1700000000000_42");
  EXPECT_EQ(cwv_label(forty), "cwv-" + forty);
  EXPECT_TRUE(std::regex_match(cwv_label(sixty), std::regex("cwv-b{31}-[0-9a-f]{8}")));
  // An id that loses a character also gets the hash suffix, otherwise "a b" would end up with the
  // label of "ab". When nothing is left after filtering, as with "%%%", the suffix follows the
  // prefix directly and gives two hyphens.
  EXPECT_TRUE(std::regex_match(cwv_label("a b"), std::regex("cwv-ab-[0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(cwv_label("%%%"), std::regex("cwv--[0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(cwv_label(""), std::regex("cwv--[0-9a-f]{8}")));
  // Pairs that a plain filter or a plain cut would merge.
  const std::pair<std::string, std::string> pairs[] = {
      {"a b", "ab"}, {"a b", "a  b"}, {sixty, sixty + "c"}, {"节点1", "节点2"}, {"", "x"}};
  for (const auto& [a, b] : pairs) EXPECT_NE(cwv_label(a), cwv_label(b)) << a << " / " << b;
  EXPECT_EQ(cwv_label("a b"), cwv_label("a b"));  // stable
  // The filter alone adds no hash, so different inputs can give the same result; telling ids apart
  // is the work of cwv_label.
  EXPECT_EQ(webview_label_filter("a-b_c.d e"), "a-b_cde");
}

// The arguments are x, y, width, height, the two offsets and, optionally, visibility. Positions
// end up within -32000 to 32000 and sizes within 2 to 16384.
TEST(ViewNumbers, AreClampedBeforeReachingAWidget) {
  EXPECT_EQ(view_rect(10, 20, 300, 200, 0, 0), (ViewRect{10, 20, 300, 200}));
  // Offsets are added before rounding: 10.4 + 3 = 13.4 gives 13, and 20.6 + 4 = 24.6 gives 25.
  // Both sizes are raised to the minimum of 2.
  EXPECT_EQ(view_rect(10.4, 20.6, 0, 1, 3, 4), (ViewRect{13, 25, 2, 2}));
  EXPECT_EQ(view_rect(1e308, -1e308, 1e9, -5, 0, 0), (ViewRect{32000, -32000, 16384, 2}));
  // A hidden view is parked far off screen at -20000 and keeps its size.
  EXPECT_EQ(view_rect(50, 60, 300, 200, 0, 0, false), (ViewRect{-20000, -20000, 300, 200}));
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A position that is not finite falls back to 0. An infinite width is held at the maximum, while
  // a NaN height takes the minimum.
  EXPECT_EQ(view_rect(nan, inf, inf, nan, 0, 0), (ViewRect{0, 0, 16384, 2}));
  EXPECT_EQ(clamp_zoom(0.2), 0.25);
  EXPECT_EQ(clamp_zoom(9), 5);
  EXPECT_EQ(clamp_zoom(1.5), 1.5);
  // NaN compares false with every bound, so a plain clamp would let it through; the answer is the
  // neutral zoom 1.
  EXPECT_EQ(clamp_zoom(nan), 1);
}

// A whole zoom keeps its ".0", and -0.4 rounds to "0" with no minus sign.
TEST(CwvLogFormat, NumbersAsTheLogWritesThem) {
  EXPECT_EQ(format_zoom(std::nullopt), "None");
  EXPECT_EQ(format_zoom(1.0), "Some(1.0)");
  EXPECT_EQ(format_zoom(0.25), "Some(0.25)");
  EXPECT_EQ(format_zoom(1.333), "Some(1.333)");
  EXPECT_EQ(format_rounded(10.4), "10");
  EXPECT_EQ(format_rounded(-0.4), "0");
  EXPECT_EQ(format_rounded(299.5), "300");
}

// ---------------------------------------------------------------- the log file

TEST(CwvLogFile, AppendsPrivatelyAndCutsAnOverlongFile) {
  TempDir tmp;
  const auto dir = tmp.path() / "cfg";
  // The directory does not exist yet, so the first write has to create it as well as the file.
  cwv_log_at(dir, "first", 1700000000123);
  const auto file = dir / "_cwv.log";
  EXPECT_EQ(testing::read_text(file), "[1700000000123] first\n");
  EXPECT_EQ(testing::mode_of(file), 0600u);

  // An old file readable by others becomes private on the next line.
  ::chmod(file.c_str(), 0644);
  // A negative time is written as 0.
  cwv_log_at(dir, "second", -5);
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_NE(testing::read_text(file).find("[0] second\n"), std::string::npos);

  // 300,000 bytes of lines: cut to at most the last 32,768 bytes, then one line.
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "[1] old line " + std::to_string(i) + " 日志\n";
  // The cut at an exact byte count can fall inside a line or a multi-byte character, so the end of
  // the old text need not be a newline.
  big.resize(300000);
  testing::write_text(file, big);
  cwv_log_at(dir, "after cut", 2);
  const std::string text = testing::read_text(file);
  const std::string last = "[2] after cut\n";
  EXPECT_LE(text.size(), kCwvLogKeep + last.size());
  // Moving the start forward to a whole line may cost part of one line, not a large share of the
  // kept text.
  EXPECT_GT(text.size(), kCwvLogKeep / 2);
  EXPECT_TRUE(text.ends_with(last));
  EXPECT_TRUE(text.starts_with("[1] old line "));  // starts at a whole line
  // With the new line taken off, the rest must equal the end of the old file byte for byte, so the
  // newest lines are the ones kept.
  EXPECT_EQ(big.substr(big.size() - (text.size() - last.size())), text.substr(0, text.size() - last.size()));
  EXPECT_FALSE(std::filesystem::exists(dir / "_cwv.log.tmp"));

  // A file at the limit is not cut.
  testing::write_text(file, std::string(kCwvLogLimit, 'x'));
  // The appended line "[3] x" and its newline make 6 bytes, which is the growth expected below.
  cwv_log_at(dir, "x", 3);
  EXPECT_EQ(std::filesystem::file_size(file), kCwvLogLimit + 6);
}

// ---------------------------------------------------------------- bodies

// Views in a map; records what the bodies asked for.
class FakePort : public WebviewPort {
 public:
  struct View {
    std::string label, url;
    ViewRect rect;
    std::optional<double> zoom;
    std::vector<ViewAction> actions;
  };
  // When false, creating a view and asking for metrics fail; views already in the map can still be
  // moved.
  bool main_window = true;
  // When set, creating a new view fails with this text.
  std::optional<std::string> create_error;
  // Keyed by the caller's id, not by the label.
  std::map<std::string, View> views;
  std::optional<std::string> browser;  // its address while open
  std::string browser_title;
  std::vector<ViewAction> browser_actions;

  // The lookup comes first, so an existing view is moved even when creation would fail. Its
  // address stays as it was, and a missing zoom leaves the earlier one in place.
  EnsureOutcome ensure(const std::string& id, const std::string& label, const std::string& url, ViewRect rect,
                       std::optional<double> zoom) override {
    if (auto it = views.find(id); it != views.end()) {
      it->second.rect = rect;
      if (zoom) it->second.zoom = zoom;
      return {EnsureOutcome::Existed, {}};
    }
    if (!main_window) return {EnsureOutcome::NoMainWindow, {}};
    if (create_error) return {EnsureOutcome::Failed, *create_error};
    views[id] = View{label, url, rect, zoom, {}};
    return {EnsureOutcome::Created, {}};
  }
  bool place(const std::string& id, ViewRect rect, std::optional<double> zoom) override {
    auto it = views.find(id);
    if (it == views.end()) return false;
    it->second.rect = rect;
    if (zoom) it->second.zoom = zoom;
    return true;
  }
  std::optional<std::string> view_url(const std::string& id) override {
    auto it = views.find(id);
    if (it == views.end()) return std::nullopt;
    return it->second.url;
  }
  bool navigate(const std::string& id, const std::string& url) override {
    auto it = views.find(id);
    if (it == views.end()) return false;
    it->second.url = url;
    return true;
  }
  // Close erases the view together with its recorded actions, so a close never shows up in that
  // list.
  bool act(const std::string& id, ViewAction a) override {
    auto it = views.find(id);
    if (it == views.end()) return false;
    if (a == ViewAction::Close) views.erase(it);
    else it->second.actions.push_back(a);
    return true;
  }
  int close_all() override {
    const int n = static_cast<int>(views.size());
    views.clear();
    return n;
  }
  std::optional<ViewMetrics> metrics() override {
    if (!main_window) return std::nullopt;
    // Physical pixels and scale: at scale 2, 2880 by 1800 should be answered as 1440 by 900.
    return ViewMetrics{2880, 1800, 2};
  }
  Status open_browser(const std::string& url, const std::string& title) override {
    browser = url;
    browser_title = title;
    return status_ok();
  }
  // Returns false while no window is open, whichever action is asked for.
  bool browser_act(ViewAction a) override {
    if (!browser) return false;
    if (a == ViewAction::Close) browser.reset();
    else browser_actions.push_back(a);
    return true;
  }
  std::optional<std::string> browser_url() override { return browser; }
};

class WebviewBodies : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so tmp must stand before host, and host, port
  // and exec before dispatcher. The bodies are given port while dispatcher is being built.
  WebviewBodies() : host(tmp.path()), dispatcher(host, exec, bodies()) {}

  CommandBodies bodies() {
    CommandBodies b = core_bodies();
    add_webview_bodies(b, port);
    return b;
  }

  // Runs the queued work to its end before looking at the answers, so callers can use the result
  // at once. A command must answer exactly once; if no answer came, a failure is returned instead
  // of indexing an empty list.
  CommandResult call(const std::string& name, const json& args) {
    Answers answers;
    dispatcher.handle(name, args, answers.responder());
    exec.run_all();
    EXPECT_EQ(answers.results.size(), 1u);
    return answers.results.empty() ? CommandResult::failure("no answer") : answers.results[0];
  }

  std::string log() { return testing::read_text(host.config_dir() / "_cwv.log"); }

  static json ensure_args(const std::string& id, const std::string& url) {
    return json{{"id", id}, {"url", url}, {"x", 10}, {"y", 20}, {"w", 300}, {"h", 200}, {"ox", 0}, {"oy", 0}};
  }

  TempDir tmp;
  FakeHost host;
  FakePort port;
  QueueExecutor exec;
  Dispatcher dispatcher;
};

TEST_F(WebviewBodies, EnsureCreatesOnceAndLogsOnlyTheOrigin) {
  auto r = call("canvas_webview_ensure", ensure_args("t1", "http://127.0.0.1:8123/a.html?token=SECRET123"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, true);
  ASSERT_EQ(port.views.count("t1"), 1u);
  EXPECT_EQ(port.views["t1"].label, "cwv-t1");
  EXPECT_EQ(port.views["t1"].rect, (ViewRect{10, 20, 300, 200}));
  EXPECT_FALSE(port.views["t1"].zoom);

  // Again with another address: only moved, not navigated.
  json again = ensure_args("t1", "http://127.0.0.1:8123/b.html");
  again["x"] = 50;
  again["zoom"] = 0.2;
  r = call("canvas_webview_ensure", again);
  EXPECT_EQ(r.value, false);
  EXPECT_EQ(port.views["t1"].url, "http://127.0.0.1:8123/a.html?token=SECRET123");
  EXPECT_EQ(port.views["t1"].rect.x, 50);
  EXPECT_EQ(port.views["t1"].zoom, 0.25);

  const std::string text = log();
  EXPECT_EQ(text.find("SECRET123"), std::string::npos);
  // The pattern is anchored at both ends, so the log must hold this single line: the second call,
  // which moved the view, adds none. The origin stands where the full address with its token was
  // given.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\[\d+\] ensure:ok label=cwv-t1 url=http://127\.0\.0\.1:8123 )"
                                                 R"(rect=\(10,20 300x200\) off=\(0,0\) zoom=None\n$)")))
      << text;
}

TEST_F(WebviewBodies, RefusalsAnswerTheirTexts) {
  // An empty view is enough to get the "t1" rows past the existence check. The action "zoom" shows
  // the order: for an unknown id the missing view is reported, for "t1" the unknown action.
  port.views["t1"] = {};
  struct C {
    const char* cmd;
    json args;
    const char* error;
  };
  const C cases[] = {
      {"canvas_webview_ensure", ensure_args("t2", "  "), "没有网址"},
      {"canvas_webview_ensure", ensure_args("t2", "ftp://x"), "只允许 http/https"},
      {"canvas_webview_ensure", ensure_args("t2", "http://"), "网址格式不合法"},
      {"canvas_webview_navigate", json{{"id", "nope"}, {"url", "https://a.cn"}}, "该节点还没有浏览器"},
      {"canvas_webview_navigate", json{{"id", "t1"}, {"url", ""}}, "没有网址"},
      {"canvas_webview_action", json{{"id", "nope"}, {"action", "back"}}, "该节点还没有浏览器"},
      {"canvas_webview_action", json{{"id", "nope"}, {"action", "zoom"}}, "该节点还没有浏览器"},
      {"canvas_webview_action", json{{"id", "t1"}, {"action", "zoom"}}, "未知操作：zoom"},
      {"canvas_webview_action", json{{"id", "t1"}, {"action", "Back"}}, "未知操作：Back"},
      {"browser_control", json{{"action", "back"}}, "浏览器窗口未打开"},
      {"open_browser_window", json{{"url", "127.0.0.1:1/a.html"}}, "网址格式不合法"},
      {"open_browser_window", json{{"url", "ftp://x.cn"}}, "只允许 http/https"},
  };
  for (const C& c : cases) {
    auto r = call(c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(r.error, c.error) << c.cmd << " " << c.args.dump();
  }
  // No refused row may leave a view or an open browser window behind.
  EXPECT_EQ(port.views.size(), 1u);
  EXPECT_FALSE(port.browser);

  // "t3" is a new id, so ensure has to create a view and runs into the missing window.
  port.main_window = false;
  auto r = call("canvas_webview_ensure", ensure_args("t3", "https://a.cn"));
  EXPECT_EQ(r.error, "主窗口不存在");
  EXPECT_EQ(call("canvas_webview_metrics", json::object()).error, "主窗口不存在");
  EXPECT_NE(log().find("ensure:fail 取不到 main 窗口的 Window 句柄"), std::string::npos);

  port.main_window = true;
  // The port's own error text must reach the caller unchanged and also be logged with the label.
  port.create_error = "engine gone";
  r = call("canvas_webview_ensure", ensure_args("t3", "https://a.cn"));
  EXPECT_EQ(r.error, "engine gone");
  EXPECT_NE(log().find("ensure:err label=cwv-t3 err=engine gone"), std::string::npos);
}

TEST_F(WebviewBodies, BoundsNavigateActionsAndCloseAll) {
  // Closing none answers 0 and writes nothing.
  EXPECT_EQ(call("canvas_webview_close_all", json::object()).value, 0);
  EXPECT_FALSE(std::filesystem::exists(host.config_dir() / "_cwv.log"));

  // Keys in the patch replace the defaults, so each call below names just what differs.
  auto bounds = [](const std::string& id, json patch = json::object()) {
    json a = {{"id", id}, {"x", 10}, {"y", 20}, {"w", 300}, {"h", 200}, {"visible", true}, {"ox", 2}, {"oy", 3}};
    a.update(patch);
    return a;
  };
  // Moving a view that does not exist answers false and is not an error.
  EXPECT_EQ(call("canvas_webview_bounds", bounds("t1")).value, false);
  ASSERT_TRUE(call("canvas_webview_ensure", ensure_args("t1", "https://a.cn/?k=v")).ok);

  EXPECT_EQ(call("canvas_webview_bounds", bounds("t1")).value, true);
  // The offsets are added to the position: 10 + 2 = 12 and 20 + 3 = 23.
  EXPECT_EQ(port.views["t1"].rect, (ViewRect{12, 23, 300, 200}));
  EXPECT_EQ(call("canvas_webview_bounds", bounds("t1", {{"visible", false}, {"w", 0}, {"h", 1}})).value, true);
  // The parking position is fixed, so the offsets are not added to it, and the sizes 0 and 1 still
  // rise to 2.
  EXPECT_EQ(port.views["t1"].rect, (ViewRect{-20000, -20000, 2, 2}));
  EXPECT_EQ(call("canvas_webview_bounds", bounds("t1", {{"x", 1e308}, {"w", 1e9}, {"zoom", 0.2}})).value, true);
  EXPECT_EQ(port.views["t1"].rect, (ViewRect{32000, 23, 16384, 200}));
  EXPECT_EQ(port.views["t1"].zoom, 0.25);

  auto r = call("canvas_webview_navigate", json{{"id", "t1"}, {"url", "b.example.org/p?token=T0K"}});
  EXPECT_EQ(r.value, true);
  EXPECT_EQ(port.views["t1"].url, "https://b.example.org/p?token=T0K");

  for (const char* a : {"back", "forward", "reload", "stop"}) {
    EXPECT_EQ(call("canvas_webview_action", json{{"id", "t1"}, {"action", a}}).value, true) << a;
  }
  EXPECT_EQ(port.views["t1"].actions, (std::vector<ViewAction>{ViewAction::Back, ViewAction::Forward,
                                                                ViewAction::Reload, ViewAction::Stop}));
  // The state answer carries the full address with its query; the log checks further down expect
  // the origin alone.
  EXPECT_EQ(call("canvas_webview_state", json{{"id", "t1"}}).value,
            (json{{"open", true}, {"url", "https://b.example.org/p?token=T0K"}}));
  EXPECT_EQ(call("canvas_webview_action", json{{"id", "t1"}, {"action", "close"}}).value, true);
  EXPECT_EQ(call("canvas_webview_state", json{{"id", "t1"}}).value, (json{{"open", false}, {"url", ""}}));

  // These two ids differ by a space and must stay two views. "t1" was closed above, so closing all
  // counts 2.
  ASSERT_TRUE(call("canvas_webview_ensure", ensure_args("a b", "https://a.cn")).ok);
  ASSERT_TRUE(call("canvas_webview_ensure", ensure_args("ab", "https://a.cn")).ok);
  EXPECT_EQ(call("canvas_webview_close_all", json::object()).value, 2);

  const std::string text = log();
  EXPECT_EQ(text.find("T0K"), std::string::npos);
  EXPECT_EQ(text.find("k=v"), std::string::npos);
  EXPECT_NE(text.find("navigate label=cwv-t1 url=https://b.example.org\n"), std::string::npos);
  EXPECT_NE(text.find(" visible=false zoom=None off=(2,3)\n"), std::string::npos);
  // The log shows the zoom as requested, 0.2, although the port received the clamped 0.25.
  EXPECT_NE(text.find(" visible=true zoom=Some(0.2) off=(2,3)\n"), std::string::npos);
  EXPECT_NE(text.find("close_all closed=2\n"), std::string::npos);

  auto m = call("canvas_webview_metrics", json::object());
  EXPECT_EQ(m.value, (json{{"frameW", 1440.0}, {"frameH", 900.0}, {"scale", 2.0}}));
}

TEST_F(WebviewBodies, BoundsLinesAreThinnedOut) {
  ASSERT_TRUE(call("canvas_webview_ensure", ensure_args("t1", "https://a.cn")).ok);
  json a = {{"id", "t1"}, {"x", 1}, {"y", 1}, {"w", 9}, {"h", 9}, {"visible", true}, {"ox", 0}, {"oy", 0}};
  // Asking for the next number uses one up, so the first call in the loop gets the one after it.
  const std::uint64_t start = bounds_log_next() + 1;  // the counter is process-wide
  for (int i = 0; i < 1000; ++i) call("canvas_webview_bounds", a);
  std::uint64_t expected = 0;
  // Numbers below 8 and multiples of 400 are logged. Starting at 1, the numbers 1 to 7 plus 400
  // and 800 give 9 lines.
  for (std::uint64_t n = start; n < start + 1000; ++n) expected += (n < 8 || n % 400 == 0) ? 1 : 0;
  const std::string text = log();
  std::uint64_t lines = 0;
  for (size_t at = text.find("] bounds label="); at != std::string::npos; at = text.find("] bounds label=", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, expected);
  // Any 1000 consecutive numbers hold at least two multiples of 400, so this holds wherever the
  // counter started.
  EXPECT_GE(lines, 2u);
}

TEST_F(WebviewBodies, BrowserWindowCommands) {
  EXPECT_EQ(call("browser_state", json::object()).value, (json{{"open", false}, {"url", ""}}));
  auto r = call("open_browser_window", json{{"url", "HTTP://127.0.0.1:8123/a.html"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(*port.browser, "http://127.0.0.1:8123/a.html");
  EXPECT_EQ(port.browser_title, "127.0.0.1");
  // Action names are case-sensitive, and "stop", which canvas views accept, is unknown here. The
  // message also leaves out the name, unlike the one for canvas views.
  EXPECT_EQ(call("browser_control", json{{"action", "Back"}}).error, "未知操作");
  EXPECT_EQ(call("browser_control", json{{"action", "stop"}}).error, "未知操作");
  for (const char* a : {"back", "forward", "reload"}) {
    EXPECT_EQ(call("browser_control", json{{"action", a}}).value, true) << a;
  }
  EXPECT_EQ(call("browser_state", json::object()).value,
            (json{{"open", true}, {"url", "http://127.0.0.1:8123/a.html"}}));
  EXPECT_EQ(call("browser_control", json{{"action", "close"}}).value, true);
  EXPECT_EQ(call("browser_state", json::object()).value, (json{{"open", false}, {"url", ""}}));
}

// ---------------------------------------------------------------- idle close

TEST(BrowserIdle, ClosesThirtyToThirtyOneMinutesAfterFocusLeft) {
  constexpr std::int64_t min = 60 * 1000;
  // The watcher ticks once a minute from its start; focus leaves at a random
  // point between two ticks.
  for (std::int64_t left : {0LL, 1LL, 29'999LL, 59'999LL}) {
    std::int64_t t0 = 1'000'000;
    BrowserIdleRule rule;
    std::int64_t closed_at = -1;
    // The limit of 120 ticks makes a rule that never closes fail the assertion below instead of
    // looping forever.
    for (int tick = 1; tick <= 120 && closed_at < 0; ++tick) {
      const std::int64_t now = t0 + tick * BrowserIdleRule::kCheckMs;
      // With left = 0, tick 5 is the first to see focus gone, and closing at tick 35 is exactly 30
      // minutes later. With left = 1, tick 5 still sees focus, so closing moves to tick 36, one
      // millisecond short of 31 minutes.
      const bool focused = now < t0 + 5 * min + left;  // focused for five minutes and a bit
      if (rule.check(now, true, focused)) closed_at = now;
    }
    ASSERT_GE(closed_at, 0) << left;
    const std::int64_t after = closed_at - (t0 + 5 * min + left);
    EXPECT_GE(after, 30 * min) << left;
    EXPECT_LE(after, 31 * min) << left;
  }

  // Never while focused; a closed window restarts the count.
  BrowserIdleRule rule;
  for (int tick = 1; tick <= 24 * 60; ++tick) EXPECT_FALSE(rule.check(tick * min, true, true));
  std::int64_t now = 24 * 60 * min;
  // The window is closed and unfocused for 40 minutes here. If that time counted, the loop after
  // it would close at its first tick instead of its last.
  for (int tick = 1; tick <= 40; ++tick) EXPECT_FALSE(rule.check(now + tick * min, false, false));
  now += 40 * min;
  int closes = 0;
  std::int64_t closed_at = -1;
  for (int tick = 1; tick <= 31; ++tick) {
    if (rule.check(now + tick * min, true, false)) {
      ++closes;
      closed_at = tick;
    }
  }
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(closed_at, 31);  // 30 min after the check that first saw it
}

}  // namespace
}  // namespace orvelle
