/*
 * Checks what happens when the program is asked to end while work may still be unwritten. JSON
 * from the page is parsed into a flush or save report, whose shape and sizes are bounded at that
 * point. That report, with the trigger, the window state and the attempt count, decides between
 * exit, ask, retry and exit with loss. The same report then supplies the text of the question to
 * the user and the line for the log. The tests are independent of each other and share just the
 * `failed` helper.
 */
#include "orvelle/quit_flow.hpp"

#include <gtest/gtest.h>

namespace orvelle {
namespace {

// Leaves `ok` at its default, and callers depend on that default being false: the closing loop of
// NextStep passes this report as it is and expects RetryLater.
FlushReport failed(std::vector<std::string> boards = {"A"}, int results = 0) {
  FlushReport r;
  r.boards = std::move(boards);
  r.results = results;
  r.error = "EROFS: read-only file system";
  return r;
}

TEST(QuitFlow, NextStep) {
  struct Case {
    QuitTrigger trigger;
    bool shown;
    int attempts;
    bool ok;
    QuitStep::Kind want;
  } cases[] = {
      // everything on disk: the program ends, whoever asked
      {QuitTrigger::Menu, true, 1, true, QuitStep::Exit},
      {QuitTrigger::Signal, false, 1, true, QuitStep::Exit},
      {QuitTrigger::Close, true, 3, true, QuitStep::Exit},
      // something not on disk and someone to ask: asked, however often tried
      {QuitTrigger::Menu, true, 1, false, QuitStep::Ask},
      {QuitTrigger::Menu, false, 1, false, QuitStep::Ask},
      {QuitTrigger::Close, true, 40, false, QuitStep::Ask},
      {QuitTrigger::Signal, true, 1, false, QuitStep::Ask},
      // a terminate signal with no window: tried again, then ended with the loss logged
      {QuitTrigger::Signal, false, 1, false, QuitStep::RetryLater},
      {QuitTrigger::Signal, false, kSignalRetries - 1, false, QuitStep::RetryLater},
      {QuitTrigger::Signal, false, kSignalRetries, false, QuitStep::ExitWithLoss},
      {QuitTrigger::Signal, false, kSignalRetries + 5, false, QuitStep::ExitWithLoss},
  };
  for (const Case& c : cases) {
    // Rows with `ok` true still carry a board name and an error, so the step must follow `ok` and
    // not those leftovers.
    FlushReport r = failed();
    r.ok = c.ok;
    const QuitStep s = next_quit_step(c.trigger, c.shown, c.attempts, r);
    EXPECT_EQ(s.kind, c.want) << static_cast<int>(c.trigger) << " shown=" << c.shown << " attempts=" << c.attempts << " ok=" << c.ok;
    // The delay has a meaning for RetryLater alone, so other kinds are not held to a value.
    if (s.kind == QuitStep::RetryLater) {
      EXPECT_EQ(s.delay_ms, kSignalRetryMs);
    }
  }
  // the bound is a bound: the retries end
  int attempts = 1;
  while (next_quit_step(QuitTrigger::Signal, false, attempts, failed()).kind == QuitStep::RetryLater) ++attempts;
  // The count starts at 1 and stops at the first attempt that is not retried, so equality pins the
  // exact limit. If retries had no end, this loop would hang instead of failing.
  EXPECT_EQ(attempts, kSignalRetries);
}

// `ok` true is not enough to exit: 3 files with 1 failed still asks, and so does a report that is
// an array instead of an object.
TEST(QuitFlow, AfterSave) {
  EXPECT_EQ(after_save_step(parse_save_report(json{{"ok", true}, {"files", 3}, {"failed", 0}})).kind, QuitStep::Exit);
  EXPECT_EQ(after_save_step(parse_save_report(json{{"ok", true}, {"files", 3}, {"failed", 1}})).kind, QuitStep::Ask);
  EXPECT_EQ(after_save_step(parse_save_report(json{{"ok", false}, {"error", "EACCES"}})).kind, QuitStep::Ask);
  EXPECT_EQ(after_save_step(parse_save_report(json::array())).kind, QuitStep::Ask);
}

// Whatever the page sends, the report is bounded and holds only what had
// the expected shape; only `ok` true is a flush that wrote everything.
TEST(QuitFlow, ParseFlushReport) {
  // Runs of white space shrink to one space and the ends are trimmed, so "  Two\nlines\t " becomes
  // "Two lines". An empty name gets the placeholder instead of being dropped, which keeps the
  // number of boards right.
  const FlushReport full = parse_flush_report(json::parse(R"({"ok":false,"id":3,"unsaved":{
      "boards":["画布一","  Two\nlines\t ",""],"moreBoards":2,"results":16,"other":true,
      "error":"EROFS: read-only file system\nat write"}})"));
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.boards, (std::vector<std::string>{"画布一", "Two lines", "未命名画布"}));
  EXPECT_EQ(full.more_boards, 2);
  EXPECT_EQ(full.results, 16);
  EXPECT_TRUE(full.other);
  EXPECT_EQ(full.error, "EROFS: read-only file system at write");

  // Wrong types count as absent: -4, 1.5 and 1e30 all give 0, and of [1,null,{"a":1},"B"] one
  // board remains. Integers that are too large are capped instead: 99999999999999 becomes
  // 2147483647. Of ten names eight are kept.
  struct Case {
    const char* text;
    bool ok;
    std::size_t boards;
    int more;
    int results;
  } cases[] = {
      {R"({"ok":true})", true, 0, 0, 0},
      {R"({"ok":"true"})", false, 0, 0, 0},
      {R"({"ok":1})", false, 0, 0, 0},
      {R"({})", false, 0, 0, 0},
      {R"([])", false, 0, 0, 0},
      {R"(null)", false, 0, 0, 0},
      {R"("ok")", false, 0, 0, 0},
      {R"({"ok":false,"unsaved":[1,2]})", false, 0, 0, 0},
      {R"({"ok":false,"unsaved":{"boards":"A","results":-4,"moreBoards":1.5}})", false, 0, 0, 0},
      {R"({"ok":false,"unsaved":{"boards":[1,null,{"a":1},"B"],"results":1e30}})", false, 1, 0, 0},
      {R"({"ok":false,"unsaved":{"results":99999999999999}})", false, 0, 0, 2147483647},
      {R"({"ok":false,"unsaved":{"boards":["1","2","3","4","5","6","7","8","9","10"],"moreBoards":9223372036854775807}})", false, 8,
       2147483647, 0},
  };
  for (const Case& c : cases) {
    // Each text is valid JSON, so `json::parse` does not throw; the rows vary the shape and not
    // the syntax.
    const FlushReport r = parse_flush_report(json::parse(c.text));
    EXPECT_EQ(r.ok, c.ok) << c.text;
    EXPECT_EQ(r.boards.size(), c.boards) << c.text;
    EXPECT_EQ(r.more_boards, c.more) << c.text;
    EXPECT_EQ(r.results, c.results) << c.text;
  }
}

TEST(QuitFlow, NamesAndErrorsAreBoundedAndValidText) {
  std::string long_name(500, 'x');
  // The literal is in two pieces because a hex escape takes every hex digit that follows it:
  // "\xfecd" would be read as one escape.
  std::string bad_utf8 = "ab\xff\xfe" "cd";
  const FlushReport r = parse_flush_report(json{{"ok", false},
                                                {"unsaved", {{"boards", json::array({long_name, bad_utf8, std::string(200, '\x01')})},
                                                             {"error", std::string(1000, 'e')}}}});
  ASSERT_EQ(r.boards.size(), 3u);
  EXPECT_EQ(r.boards[0], std::string(kNameChars, 'x') + "…");
  EXPECT_EQ(r.boards[1], lossy_utf8(bad_utf8));
  // 200 control characters leave nothing to show, so the placeholder for an empty name is used.
  EXPECT_EQ(r.boards[2], "未命名画布");
  EXPECT_EQ(r.error, std::string(kErrorChars, 'e') + "…");
  // a name cut in the middle of a character never leaves half of it
  const FlushReport cjk = parse_flush_report(json{{"ok", false}, {"unsaved", {{"boards", json::array({std::string(70, 'a') + "画"})}}}});
  EXPECT_EQ(cjk.boards[0], std::string(kNameChars, 'a') + "…");
  const FlushReport cjk2 = parse_flush_report(json{{"ok", false}, {"unsaved", {{"boards", json::array({std::string(kNameChars - 1, 'a') + "画布"})}}}});
  // The limit counts characters and not bytes: kNameChars - 1 letters and the three-byte 画 fill it
  // exactly, so 画 stays whole and 布 is cut.
  EXPECT_EQ(cjk2.boards[0], std::string(kNameChars - 1, 'a') + "画…");
}

TEST(QuitFlow, QuestionSaysWhatIsNotSavedAndWhy) {
  // Two names and `more_boards` 3 must add up to the 5 in the question's first line.
  FlushReport r = failed({"一", "二"}, 16);
  r.more_boards = 3;
  r.other = true;
  const std::string d = quit_question_details(r, "");
  EXPECT_NE(d.find("· 画布 「一」、「二」 等 5 个"), std::string::npos) << d;
  EXPECT_NE(d.find("· 已生成并显示的图片 16 张"), std::string::npos) << d;
  EXPECT_NE(d.find("· 设置、资源库或图库的改动"), std::string::npos) << d;
  EXPECT_NE(d.find("原因：EROFS: read-only file system"), std::string::npos) << d;
  // nothing named: still not silent
  const std::string bare = quit_question_details(FlushReport{}, "");
  EXPECT_NE(bare.find("· 最近的改动"), std::string::npos) << bare;
  // the outcome of a save that did not work out comes first
  SaveReport s;
  s.files = 2;
  s.failed = 1;
  s.error = "1 张图片未能取回";
  const std::string n = quit_question_details(r, save_failed_note(s));
  // `rfind` with position 0 can match at the start alone, so this tests that the note opens the
  // text, followed by a blank line.
  EXPECT_EQ(n.rfind("另存到文件夹未能完成（已写入 2 个文件，1 个未能写入）：1 张图片未能取回\n\n", 0), 0u) << n;
}

TEST(QuitFlow, LossLine) {
  FlushReport r = failed({"一", "二"}, 16);
  EXPECT_EQ(quit_loss_line(r, "signal"),
            "[orvelle] quit (signal) without saving: boards=2 [一, 二] results=16 other=no error=EROFS: read-only file system");
  // An empty report drops the boards and error parts, while results and other are still written.
  EXPECT_EQ(quit_loss_line(FlushReport{}, "menu"), "[orvelle] quit (menu) without saving: results=0 other=no");
}

}  // namespace
}  // namespace orvelle
