/*
 * Checks how a command name with JSON arguments becomes exactly one answer, or none when `invoke`
 * declines the name. Two tables of cases go through `handle`, then through the executor, and the
 * single collected result is compared with the expected text. The remaining tests walk the command
 * table itself or register bodies of their own, to see what was decoded, on which thread or pool,
 * and when. The queue executor holds tasks until `run_all`, so a test can look at the state
 * between handing a call over and running it. Asynchronous commands therefore show no answer
 * before `run_all`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "orvelle/dispatcher.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

using testing::Answers;
using testing::FakeHost;
using testing::QueueExecutor;
using testing::TempDir;

// One invocation and the one answer it must get (after the executor ran).
struct Case {
  // Shown by PrintTo when a row fails; it takes no part in the check.
  const char* label;
  // A string with its own length, not a C string, because one row holds "grant_dir" plus a NUL
  // byte: 10 bytes that must not match the 9-byte command.
  std::string command;
  // Parsed anew for each test. It may be valid JSON that is no object, such as `null` or `[1,2]`;
  // for a command with required keys that counts as the first key missing.
  const char* args;  // JSON text
  bool ok;
  // It is compared on success as well, so a row with ok set must leave it empty.
  std::string text;  // the error text, when !ok
};

// GoogleTest finds this overload through the type's namespace. Without it a failing row would be
// printed as raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// The text names the key and the command twice each: for `dir` and `grant_dir` it reads "invalid
// args `dir` for command `grant_dir`: command grant_dir missing required key dir".
std::string missing(const std::string& key, const std::string& cmd) {
  return "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd + " missing required key " + key;
}

// Shares its prefix with the missing-key text, but the reason is free. The key is the top-level
// argument even when the fault lies deeper: a thumb job without `max` is reported under `jobs`,
// with the reason "missing field `max`".
std::string wrong(const std::string& key, const std::string& cmd, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

// What `handle` answers for a name outside the table. The name is put in unchanged, so the empty
// name leaves two spaces between "Command" and "not found".
std::string not_found(const std::string& name) { return "Command " + name + " not found"; }
// The fallback answer of a command without a body. It is given only after the arguments decoded,
// so a row expecting it also proves that its arguments were accepted.
std::string not_yet(const std::string& name) { return name + ": 尚未提供"; }

// Every required key of canvas_webview_bounds and neither optional one (`zoom`, `radius`). Both
// tables use it, so a new required key there has to be added here too.
constexpr const char* kBounds = R"({"id":"a","x":1,"y":2,"w":3,"h":4,"visible":true,"ox":0,"oy":0})";

// The dispatcher under test has its default bodies, so a row whose arguments decode ends with the
// body's own answer, for example the refused path of /a.png. Name lengths matter because the
// shortest commands, such as grant_dir, have 9 bytes and the longest, canvas_webview_close_all,
// has 24; rows sit on both sides of these bounds. Likewise 4294967296 is one more than a u32 can
// hold. Keys are checked in the command's order: with `x` a string and `y` absent, the error is
// about `x`.
const Case kCases[] = {
    // Unknown names of every length class.
    {"empty name", "", "{}", false, not_found("")},
    {"below 9 bytes", "grant", "{}", false, not_found("grant")},
    {"8 bytes", "copytree", "{}", false, not_found("copytree")},
    {"valid length, not a command", "browser_stat", "{}", false, not_found("browser_stat")},
    {"one letter off", "grant_dit", "{}", false, not_found("grant_dit")},
    {"capital first letter", "Grant_dir", "{}", false, not_found("Grant_dir")},
    {"all capitals", "OPEN_EXTERNAL_URL", "{}", false, not_found("OPEN_EXTERNAL_URL")},
    {"trailing space", "grant_dir ", "{}", false, not_found("grant_dir ")},
    {"24 bytes, last letter differs", "canvas_webview_close_alL", "{}", false, not_found("canvas_webview_close_alL")},
    {"above 24 bytes", "canvas_webview_close_all_", "{}", false, not_found("canvas_webview_close_all_")},
    {"far above 24 bytes", std::string(300, 'a'), "{}", false, not_found(std::string(300, 'a'))},
    {"embedded NUL", std::string("grant_dir\0", 10), "{}", false, not_found(std::string("grant_dir\0", 10))},

    // Missing required keys: the first one in the command's order.
    {"grant_dir without dir", "grant_dir", "{}", false, missing("dir", "grant_dir")},
    {"notify_desktop without both keys names title", "notify_desktop", "{}", false, missing("title", "notify_desktop")},
    {"copy_tree without dst", "copy_tree", R"({"src":"/a"})", false, missing("dst", "copy_tree")},
    {"img_thumbs without jobs", "img_thumbs", R"({"src":"/a.png"})", false, missing("jobs", "img_thumbs")},
    {"bounds without visible", "canvas_webview_bounds", R"({"id":"a","x":1,"y":2,"w":3,"h":4,"ox":0,"oy":0})",
     false, missing("visible", "canvas_webview_bounds")},
    {"ensure without oy", "canvas_webview_ensure", R"({"id":"a","url":"u","x":1,"y":2,"w":3,"h":4,"ox":0})", false,
     missing("oy", "canvas_webview_ensure")},
    {"bookmarks without currentUrl", "browser_bookmarks_menu", R"({"mode":"","groups":[]})", false,
     missing("currentUrl", "browser_bookmarks_menu")},
    {"arguments not an object", "grant_dir", "[1,2]", false, missing("dir", "grant_dir")},
    {"arguments null", "open_external_url", "null", false, missing("url", "open_external_url")},

    // Wrong types, null for a required key included.
    {"number sent as string", "canvas_webview_bounds",
     R"({"id":"a","x":"10","y":2,"w":3,"h":4,"visible":true,"ox":0,"oy":0})", false,
     wrong("x", "canvas_webview_bounds", R"(invalid type: string "10", expected f64)")},
    {"first bad key wins over a later missing one", "canvas_webview_bounds", R"({"id":"a","x":"10"})", false,
     wrong("x", "canvas_webview_bounds", R"(invalid type: string "10", expected f64)")},
    {"integer for text", "grant_dir", R"({"dir":5})", false,
     wrong("dir", "grant_dir", "invalid type: integer `5`, expected a string")},
    {"negative integer for text", "open_external_url", R"({"url":-7})", false,
     wrong("url", "open_external_url", "invalid type: integer `-7`, expected a string")},
    {"float for text", "grant_dir", R"({"dir":1.5})", false,
     wrong("dir", "grant_dir", "invalid type: floating point `1.5`, expected a string")},
    {"boolean for text", "grant_dir", R"({"dir":true})", false,
     wrong("dir", "grant_dir", "invalid type: boolean `true`, expected a string")},
    {"sequence for text", "grant_dir", R"({"dir":[]})", false,
     wrong("dir", "grant_dir", "invalid type: sequence, expected a string")},
    {"map for text", "grant_dir", R"({"dir":{}})", false, wrong("dir", "grant_dir", "invalid type: map, expected a string")},
    {"null for a required key", "grant_dir", R"({"dir":null})", false,
     wrong("dir", "grant_dir", "invalid type: null, expected a string")},
    {"null for a required number", "canvas_webview_bounds",
     R"({"id":"a","x":1,"y":null,"w":3,"h":4,"visible":true,"ox":0,"oy":0})", false,
     wrong("y", "canvas_webview_bounds", "invalid type: null, expected f64")},
    {"string for optional boolean", "grant_dir", R"({"dir":"/x","record":"yes"})", false,
     wrong("record", "grant_dir", R"(invalid type: string "yes", expected a boolean)")},
    {"integer for boolean", "canvas_webview_bounds",
     R"({"id":"a","x":1,"y":2,"w":3,"h":4,"visible":1,"ox":0,"oy":0})", false,
     wrong("visible", "canvas_webview_bounds", "invalid type: integer `1`, expected a boolean")},
    {"string for optional number", "canvas_webview_ensure",
     R"({"id":"a","url":"u","x":1,"y":2,"w":3,"h":4,"ox":0,"oy":0,"zoom":"2"})", false,
     wrong("zoom", "canvas_webview_ensure", R"(invalid type: string "2", expected f64)")},
    {"text with quotes is escaped", "canvas_webview_bounds",
     R"({"id":"a","x":"say \"hi\"\n","y":2,"w":3,"h":4,"visible":true,"ox":0,"oy":0})", false,
     wrong("x", "canvas_webview_bounds", R"(invalid type: string "say \"hi\"\n", expected f64)")},
    {"string for a sequence", "grant_paths", R"({"paths":"/a"})", false,
     wrong("paths", "grant_paths", R"(invalid type: string "/a", expected a sequence)")},
    {"bad element of a text list", "grant_paths", R"({"paths":["/a",3,null]})", false,
     wrong("paths", "grant_paths", "invalid type: integer `3`, expected a string")},
    {"thumb job not a record", "img_thumbs", R"({"src":"/a.png","jobs":["x"]})", false,
     wrong("jobs", "img_thumbs", R"(invalid type: string "x", expected struct ThumbJob)")},
    {"thumb job without max", "img_thumbs", R"({"src":"/a.png","jobs":[{"base":"/t/a","max":64},{"base":"/t/b"}]})",
     false, wrong("jobs", "img_thumbs", "missing field `max`")},
    {"thumb job without base", "img_thumbs", R"({"src":"/a.png","jobs":[{"max":64}]})", false,
     wrong("jobs", "img_thumbs", "missing field `base`")},
    {"thumb job max negative", "img_thumbs", R"({"src":"/a.png","jobs":[["/t/a",-1]]})", false,
     wrong("jobs", "img_thumbs", "invalid value: integer `-1`, expected u32")},
    {"thumb job max too big", "img_thumbs", R"({"src":"/a.png","jobs":[["/t/a",4294967296]]})", false,
     wrong("jobs", "img_thumbs", "invalid value: integer `4294967296`, expected u32")},
    {"thumb job max fractional", "img_thumbs", R"({"src":"/a.png","jobs":[{"base":"/t/a","max":1.5}]})", false,
     wrong("jobs", "img_thumbs", "invalid type: floating point `1.5`, expected u32")},
    {"thumb job base not text", "img_thumbs", R"({"src":"/a.png","jobs":[{"base":7,"max":16}]})", false,
     wrong("jobs", "img_thumbs", "invalid type: integer `7`, expected a string")},
    {"thumb job pair of wrong length", "img_thumbs", R"({"src":"/a.png","jobs":[["/t/a"]]})", false,
     wrong("jobs", "img_thumbs", "invalid length 1, expected struct ThumbJob with 2 elements")},
    {"bookmark group not a record", "browser_bookmarks_menu", R"({"mode":"","groups":[{},7],"currentUrl":""})", false,
     wrong("groups", "browser_bookmarks_menu", "invalid type: integer `7`, expected struct BookmarkGroup")},
    {"groups not a sequence", "browser_bookmarks_menu", R"({"mode":"","groups":{},"currentUrl":""})", false,
     wrong("groups", "browser_bookmarks_menu", "invalid type: map, expected a sequence")},

    // Optional keys null or absent, extra keys ignored: decoding passes and
    // the (not yet provided) body answers.
    {"bounds without zoom and radius", "canvas_webview_bounds", kBounds, false, not_yet("canvas_webview_bounds")},
    {"bounds with null zoom and radius", "canvas_webview_bounds",
     R"({"id":"a","x":1,"y":2,"w":3,"h":4,"visible":false,"zoom":null,"ox":0,"oy":0,"radius":null})", false,
     not_yet("canvas_webview_bounds")},
    {"extra keys ignored", "clipboard_write_text", R"({"text":"a","extra":{"x":1},"more":[1]})", false,
     "剪贴板不可用"},
    {"no-argument command ignores arguments", "app_memory_mb", R"({"anything":1})", true, ""},
    {"no-argument command with null arguments", "check_update", "null", false, not_yet("check_update")},
    {"thumb jobs as records and pairs, empty list fine", "img_thumbs",
     R"({"src":"/a.png","jobs":[{"base":"/t/a","max":512,"other":1},["/t/b",8]]})", false,
     "open: 路径不在允许的范围内：/a.png"},
    {"bookmark members of wrong type count as missing", "browser_bookmarks_menu",
     R"({"mode":"g","groups":[{"id":5,"name":null,"items":[{"title":3,"url":"https://a"},"x"]}],"currentUrl":" "})",
     false, not_yet("browser_bookmarks_menu")},
};

// Only carries the row. Each row becomes a test of its own with a fresh host and executor, so a
// failing row does not hide the ones after it.
class DispatcherCases : public ::testing::TestWithParam<Case> {};

// Uses `handle` rather than `invoke`, because `handle` also answers unknown names; one check then
// fits every row, whether the command is unknown, synchronous or queued.
TEST_P(DispatcherCases, AnswersExactlyOnceWithTheExpectedResult) {
  const Case& c = GetParam();
  TempDir tmp;
  FakeHost host(tmp.path());
  QueueExecutor exec;
  Dispatcher d(host, exec);
  Answers answers;
  d.handle(c.command, json::parse(c.args), answers.responder());
  // Queued commands answer only from their task. Without this step their rows would have no
  // result, argument errors included.
  exec.run_all();
  // Fatal, because the next lines index the first result. Exactly one also catches a call that
  // answers twice.
  ASSERT_EQ(answers.results.size(), 1u);
  EXPECT_EQ(answers.results[0].ok, c.ok);
  // Only the error text is compared; the value of a successful answer is not looked at here.
  EXPECT_EQ(answers.results[0].error, c.text);
}

// GoogleTest numbers the generated tests by row, so a row put in the middle shifts the number of
// every later one. The label is the steadier way to find a case.
INSTANTIATE_TEST_SUITE_P(Table, DispatcherCases, ::testing::ValuesIn(kCases));

// Commands whose bodies come later answer "<name>: 尚未提供" with valid
// arguments.
struct PendingCase {
  const char* command;
  // Must hold all required keys with the right types, or the answer would be an argument error
  // instead of the fallback.
  const char* args;
};
void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.command; }

// A command given a default body no longer answers with the fallback text, so its row has to leave
// this table. canvas_webview_state is the one synchronous row; the others answer from a queued
// task.
const PendingCase kPending[] = {
    {"canvas_webview_state", R"({"id":"a"})"},
    {"canvas_webview_ensure", R"({"id":"a","url":"https://x","x":1,"y":2,"w":3,"h":4,"ox":0,"oy":0})"},
    {"canvas_webview_bounds", kBounds},
    {"canvas_webview_navigate", R"({"id":"a","url":"https://x"})"},
    {"canvas_webview_action", R"({"id":"a","action":"reload"})"},
    {"canvas_webview_close_all", "{}"},
    {"canvas_webview_metrics", "{}"},
    {"open_browser_window", R"({"url":"https://x"})"},
    {"browser_control", R"({"action":"back"})"},
    {"browser_state", "{}"},
    {"browser_bookmarks_menu", R"({"mode":"","groups":[],"currentUrl":""})"},
    {"check_update", "{}"},
    {"install_update", "{}"},
};

class PendingBodies : public ::testing::TestWithParam<PendingCase> {};

// One expected text covers the name lookup, the decoding and the fallback. The same steps serve
// both run kinds, since `run_all` has nothing to do for a synchronous command.
TEST_P(PendingBodies, AnswerNotYetProvided) {
  TempDir tmp;
  FakeHost host(tmp.path());
  QueueExecutor exec;
  Dispatcher d(host, exec);
  Answers answers;
  d.handle(GetParam().command, json::parse(GetParam().args), answers.responder());
  exec.run_all();
  ASSERT_EQ(answers.results.size(), 1u);
  EXPECT_FALSE(answers.results[0].ok);
  EXPECT_EQ(answers.results[0].error, std::string(GetParam().command) + ": 尚未提供");
}

INSTANTIATE_TEST_SUITE_P(Table, PendingBodies, ::testing::ValuesIn(kPending));

// Ties name, position and run kind together. The order of the list is part of the check, so a new
// command belongs at the same position here as in the dispatcher's table.
TEST(DispatcherTable, HasAllCommandsWithTheirRunKinds) {
  struct Expect {
    const char* name;
    RunKind kind;
  };
  // The kind decides where the body runs: Sync within the call itself, Async as a task on the
  // worker pool, AsyncBlocking as a task on the blocking pool, so that slow file work such as
  // copy_tree does not hold up a worker.
  const Expect expected[] = {
      {"grant_dir", RunKind::Sync},
      {"grant_paths", RunKind::Sync},
      {"open_app_data_dir", RunKind::Sync},
      {"open_data_subpath", RunKind::Sync},
      {"copy_tree", RunKind::AsyncBlocking},
      {"clipboard_read_text", RunKind::Sync},
      {"clipboard_read_image", RunKind::Sync},
      {"clipboard_write_text", RunKind::Sync},
      {"clipboard_write_image", RunKind::Sync},
      {"notify_desktop", RunKind::Sync},
      {"open_external_url", RunKind::Sync},
      {"app_memory_mb", RunKind::Sync},
      {"app_memory_tree_mb", RunKind::Sync},
      {"canvas_webview_state", RunKind::Sync},
      {"img_thumbs", RunKind::AsyncBlocking},
      {"canvas_webview_ensure", RunKind::Async},
      {"canvas_webview_bounds", RunKind::Async},
      {"canvas_webview_navigate", RunKind::Async},
      {"canvas_webview_action", RunKind::Async},
      {"canvas_webview_close_all", RunKind::Async},
      {"canvas_webview_metrics", RunKind::Async},
      {"open_browser_window", RunKind::Async},
      {"browser_control", RunKind::Async},
      {"browser_state", RunKind::Async},
      {"browser_bookmarks_menu", RunKind::Async},
      {"app_memory_breakdown", RunKind::AsyncBlocking},
      {"check_update", RunKind::Async},
      {"install_update", RunKind::Async},
  };
  // Fatal, because the loop below runs to `kCommandCount` and would read past the end of a shorter
  // list.
  ASSERT_EQ(std::size(expected), kCommandCount);
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(command_name(i), expected[i].name);
    RunKind kind{};
    // Fatal, so that a kind which was never filled in is not compared on the next line.
    ASSERT_TRUE(command_run_kind(expected[i].name, &kind));
    EXPECT_EQ(kind, expected[i].kind);
    // The result is an optional; an empty one equals no index, so a name that is not recognized
    // fails here as well.
    EXPECT_EQ(match_command(expected[i].name), i);
  }
}

// The commands that make, move, park, navigate and close the canvas web
// views keep the page's order; every other task may run beside the others.
TEST(DispatcherTable, OnlyTheCanvasWebViewChangesKeepTheirOrder) {
  // canvas_webview_metrics and canvas_webview_state are left out although they share the prefix:
  // they must not take the ordered path.
  const std::set<std::string> ordered = {"canvas_webview_ensure", "canvas_webview_bounds", "canvas_webview_navigate",
                                         "canvas_webview_action", "canvas_webview_close_all"};
  TempDir tmp;
  FakeHost host(tmp.path());
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const std::string name(command_name(i));
    SCOPED_TRACE(name);
    // A new executor for each command, so that its `ordered` count starts at zero and the tasks of
    // an earlier command are not counted again.
    QueueExecutor exec;
    CommandBodies bodies;
    Dispatcher d(host, exec, bodies);
    Answers answers;
    // The empty object lacks keys that most of the ordered commands require. That does not matter,
    // because the way to the executor is chosen before the arguments are decoded.
    d.handle(name, json::object(), answers.responder());
    // Checked for every command in the table: exactly one ordered hand-over for the five names in
    // the set and none for the rest.
    EXPECT_EQ(exec.ordered, ordered.count(name) ? 1 : 0);
    if (ordered.count(name)) {
      // An ordered task lands in the same queue as the others. Tasks of commands outside the set
      // are left unrun, since only the hand-over is of interest there.
      ASSERT_EQ(exec.tasks.size(), 1u);
      exec.run_all();
      ASSERT_EQ(answers.results.size(), 1u);  // it still answers, as every task does
    }
  }
}

// A body registered by the test, to see what reached it and when.
struct Probe {
  std::atomic<int> calls{0};
  // A default thread id stands for no thread, so comparing it with the current thread also fails
  // when the body never ran.
  std::thread::id thread;
};

// The test never calls `run_all`. An answer that needed the executor would therefore stay away and
// fail the size check.
TEST(DispatcherRuns, SyncBodyAnswersBeforeInvokeReturnsAndNeverSpawns) {
  TempDir tmp;
  FakeHost host(tmp.path());
  QueueExecutor exec;
  // Starts from the core set and replaces one body, while the tests that use a plain CommandBodies
  // register just what they need.
  CommandBodies bodies = core_bodies();
  Probe probe;
  bodies.notify_desktop = [&](HostApi&, const NotifyDesktopArgs& a) {
    ++probe.calls;
    probe.thread = std::this_thread::get_id();
    // Joins both arguments in one value, so swapped or lost keys show up: "完成" and "3 张" must come
    // back as "完成|3 张".
    return CommandResult::success(a.title + "|" + a.body);
  };
  Dispatcher d(host, exec, bodies);
  Answers answers;
  EXPECT_TRUE(d.invoke("notify_desktop", json{{"title", "完成"}, {"body", "3 张"}}, answers.responder()));
  ASSERT_EQ(answers.results.size(), 1u);  // before anything ran on the executor
  EXPECT_TRUE(exec.tasks.empty());
  EXPECT_EQ(answers.results[0].value, "完成|3 张");
  EXPECT_EQ(probe.thread, std::this_thread::get_id());
}

// Follows two calls side by side, one for each pool, from the hand-over to the answer. Every check
// before `run_all` concerns what must not have happened yet.
TEST(DispatcherRuns, AsyncCommandsAnswerOnceFromTheirTaskOnTheRightPool) {
  TempDir tmp;
  FakeHost host(tmp.path());
  QueueExecutor exec;
  CommandBodies bodies;
  // Stays empty until the body has run, which tells "not decoded yet" apart from arguments holding
  // default values.
  std::optional<CanvasWebviewBoundsArgs> seen;
  bodies.canvas_webview_bounds = [&](HostApi&, const CanvasWebviewBoundsArgs& a) {
    seen = a;
    return CommandResult::success(true);
  };
  bodies.img_thumbs = [&](HostApi&, const ImgThumbsArgs& a) {
    // Reads the second job, which is sent as a record while the first is a pair. The expected 2
    // and 512 thus show that both forms decode within one list; `at` throws if the second is lost.
    return CommandResult::success(json{{"jobs", a.jobs.size()}, {"max", a.jobs.at(1).max}});
  };
  Dispatcher d(host, exec, bodies);

  Answers bounds, thumbs;
  // Mixes the cases number decoding must accept: a fraction (1.5), integers for f64 fields, an
  // optional number given as null and another that is set.
  json bounds_args = json::parse(R"({"id":"w1","x":1.5,"y":2,"w":3,"h":4,"visible":true,"zoom":null,"ox":5,"oy":6,"radius":8})");
  // True means only that the name is known and the call was taken over, not that it succeeded.
  EXPECT_TRUE(d.invoke("canvas_webview_bounds", bounds_args, bounds.responder()));
  EXPECT_TRUE(d.invoke("img_thumbs", json::parse(R"({"src":"/a.png","jobs":[["/t/a",8],{"base":"/t/b","max":512}]})"),
                       thumbs.responder()));
  // Nothing decoded or answered yet: the dispatcher only handed the calls over.
  EXPECT_TRUE(bounds.results.empty());
  EXPECT_TRUE(thumbs.results.empty());
  EXPECT_FALSE(seen.has_value());
  // Tasks are queued in the order of the calls, which the two index checks below depend on.
  ASSERT_EQ(exec.tasks.size(), 2u);
  EXPECT_FALSE(exec.tasks[0].second);  // worker pool
  EXPECT_TRUE(exec.tasks[1].second);   // blocking pool

  // If the task held a reference to the caller's JSON, decoding would now meet a string for `x`,
  // the body would not run and `seen` would stay empty.
  bounds_args["x"] = "changed after the call";  // the task decodes its own copy
  exec.run_all();
  ASSERT_EQ(bounds.results.size(), 1u);
  ASSERT_EQ(thumbs.results.size(), 1u);
  // Has to pass before the optional is dereferenced below.
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->id, "w1");
  EXPECT_EQ(seen->x, 1.5);
  EXPECT_TRUE(seen->visible);
  // A null for an optional key arrives as absent, not as zero.
  EXPECT_FALSE(seen->zoom.has_value());
  // Compares an optional with a number, so an absent radius fails as well.
  EXPECT_EQ(seen->radius, 8.0);
  EXPECT_EQ(seen->oy, 6.0);
  // The extra parentheses are needed: the preprocessor does not group by braces, so the commas in
  // the initializer would split the macro's arguments.
  EXPECT_EQ(thumbs.results[0].value, (json{{"jobs", 2}, {"max", 512}}));
}

// Bad arguments do not change the return value: `invoke` still returns true, and the caller learns
// of the missing `url` only through the responder once the task has run.
TEST(DispatcherRuns, AsyncArgumentErrorsAreAnsweredFromTheTask) {
  TempDir tmp;
  FakeHost host(tmp.path());
  QueueExecutor exec;
  Dispatcher d(host, exec);
  Answers answers;
  EXPECT_TRUE(d.invoke("canvas_webview_navigate", json{{"id", "a"}}, answers.responder()));
  EXPECT_TRUE(answers.results.empty());
  exec.run_all();
  ASSERT_EQ(answers.results.size(), 1u);
  EXPECT_EQ(answers.results[0].error, missing("url", "canvas_webview_navigate"));
}

// With `invoke` the caller keeps the duty to answer an unknown name: the responder stays uncalled
// and nothing is queued. `handle` is the entry that adds the "not found" answer.
TEST(DispatcherRuns, UnknownNameIsDeclinedWithoutAnAnswer) {
  TempDir tmp;
  FakeHost host(tmp.path());
  QueueExecutor exec;
  Dispatcher d(host, exec);
  Answers answers;
  EXPECT_FALSE(d.invoke("browser_stat", json::object(), answers.responder()));
  EXPECT_TRUE(answers.results.empty());
  EXPECT_TRUE(exec.tasks.empty());
}

// Members of a bookmark group are decoded leniently, unlike top-level arguments: a wrong type
// gives the default instead of an error. Only a group that is itself no record is refused, as the
// case table shows.
TEST(DispatcherRuns, DecodedBookmarkGroupsTakeDefaultsForBadMembers) {
  TempDir tmp;
  FakeHost host(tmp.path());
  QueueExecutor exec;
  CommandBodies bodies;
  BrowserBookmarksMenuArgs seen;
  bodies.browser_bookmarks_menu = [&](HostApi&, const BrowserBookmarksMenuArgs& a) {
    seen = a;
    return CommandResult::success(true);
  };
  Dispatcher d(host, exec, bodies);
  Answers answers;
  // In the first group the id 5 becomes an empty text and the null name becomes "收藏夹". Its first
  // item loses the title 3 for "书签" but keeps its address. In the second group the text "nope" in
  // place of a list gives no items.
  d.handle("browser_bookmarks_menu",
           json::parse(R"({"mode":"g1","currentUrl":" ","groups":[
             {"id":5,"name":null,"items":[{"title":3,"url":"https://a"},"x",{"url":""}]},
             {"id":"g1","name":"工作","items":"nope"}]})"),
           answers.responder());
  exec.run_all();
  ASSERT_EQ(answers.results.size(), 1u);
  ASSERT_TRUE(answers.results[0].ok) << answers.results[0].error;
  ASSERT_EQ(seen.groups.size(), 2u);
  EXPECT_EQ(seen.groups[0].id, "");
  EXPECT_EQ(seen.groups[0].name, "收藏夹");
  // All three entries are kept, even the plain text "x", which becomes an item with an empty
  // address. Positions in the list therefore match those the page sent.
  ASSERT_EQ(seen.groups[0].items.size(), 3u);
  EXPECT_EQ(seen.groups[0].items[0].title, "书签");
  EXPECT_EQ(seen.groups[0].items[0].url, "https://a");
  EXPECT_EQ(seen.groups[0].items[1].url, "");
  EXPECT_EQ(seen.groups[1].name, "工作");
  EXPECT_TRUE(seen.groups[1].items.empty());
  // The single space is handed on untrimmed; a body that wants to treat it as empty has to do so
  // itself.
  EXPECT_EQ(seen.currentUrl, " ");
}

// Covers both places where a body can throw: inside the call for a synchronous command and inside
// the queued task for the other. An exception that left a task on a real thread would end the
// process, so it has to become an answer.
TEST(DispatcherRuns, ABodyThatThrowsAnswersItsText) {
  TempDir tmp;
  FakeHost host(tmp.path());
  QueueExecutor exec;
  CommandBodies bodies;
  // The return type must be written out: a lambda that only throws would be deduced to return void
  // and would not fit the body's signature.
  bodies.clipboard_read_text = [](HostApi&, const NoArgs&) -> CommandResult { throw std::runtime_error("剪贴板不可用"); };
  bodies.check_update = [](HostApi&, const NoArgs&) -> CommandResult { throw std::runtime_error("network down"); };
  Dispatcher d(host, exec, bodies);
  Answers sync, async;
  d.handle("clipboard_read_text", json::object(), sync.responder());
  d.handle("check_update", json::object(), async.responder());
  // The synchronous call has been answered by now; this runs the task of the second.
  exec.run_all();
  ASSERT_EQ(sync.results.size(), 1u);
  EXPECT_EQ(sync.results[0].error, "剪贴板不可用");
  ASSERT_EQ(async.results.size(), 1u);
  EXPECT_EQ(async.results[0].error, "network down");
}

// The queue executor runs everything on the test's own thread. Here 32 calls overlap, to show that
// no answer is lost or given twice when tasks run at the same time.
TEST(DispatcherRuns, TasksOnRealThreadsEachAnswerOnce) {
  // An executor that runs every task on its own thread, as the shell's pools do.
  struct ThreadExecutor : Executor {
    // Each thread must be joined before the vector is destroyed, because destroying a joinable
    // std::thread ends the process. No fatal assertion may therefore stand between the first spawn
    // and the joins.
    std::vector<std::thread> threads;
    // The vector has no lock, so tasks may be spawned from one thread at a time only; here that is
    // the test's thread.
    void spawn(std::function<void()> t) override { threads.emplace_back(std::move(t)); }
    void spawn_blocking(std::function<void()> t) override { threads.emplace_back(std::move(t)); }
  };
  TempDir tmp;
  FakeHost host(tmp.path());
  ThreadExecutor exec;
  CommandBodies bodies;
  // Atomic because the body runs on many threads at once.
  std::atomic<int> bodies_run{0};
  bodies.canvas_webview_action = [&](HostApi&, const CanvasWebviewActionArgs&) {
    ++bodies_run;
    return CommandResult::success(true);
  };
  Dispatcher d(host, exec, bodies);
  // A success adds 1 and a failure 1000, so one number tells the cases apart: 32 is all well, 1031
  // would be one failure among 31 successes, and 33 one answer too many.
  std::atomic<int> answers{0};
  for (int i = 0; i < 32; ++i) {
    d.handle("canvas_webview_action", json{{"id", std::to_string(i)}, {"action", "reload"}},
             [&](CommandResult r) { answers += r.ok ? 1 : 1000; });
  }
  // Joining makes both counters final. Reading them earlier could miss tasks still running, and
  // the bodies and responders refer to locals of this test.
  for (auto& t : exec.threads) t.join();
  EXPECT_EQ(bodies_run.load(), 32);
  EXPECT_EQ(answers.load(), 32);
}

}  // namespace
}  // namespace orvelle
