/*
 * Checks how calls from the page are decoded and guarded before they are acted on. A call arrives
 * as an operation name and JSON text, and decode_bridge_call_text turns it into one typed
 * alternative of BridgeCall or an error text. A table of bad calls drives the refusals, while the
 * decoded helper unpacks the accepted ones so that their fields can be compared. The other tests
 * cover strict Base64, the turning of exceptions into answers, and the byte limits on fetched
 * bodies. The tests share only the constant table, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bridge_input.hpp"

namespace orvelle::shell {
namespace {

// One refused call and the answer it must get. The arguments stay raw text rather than a json
// value, so that a row can also hold text that does not parse, such as the cut-off {"command": in
// the last row.
struct BadCall {
  const char* op;
  const char* args;  // JSON text
  // The complete message, not a fragment. Where an entry of `filters` is wrong the text carries
  // its zero-based position, so a bad name in the second filter is reported as `filters[1].name`.
  const char* error;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadCall. Without it a failing row would be shown as the raw bytes of its pointers instead of the
// call.
void PrintTo(const BadCall& c, std::ostream* os) { *os << c.op << " " << c.args; }

// Every option of every member of the page API, each with a value of the
// wrong kind: every one answers a text naming the option.
const BadCall kBadCalls[] = {
    // The calls that once ended the host.
    {"dialog.open", R"({"title":5})", "invalid option `title`: expected a string"},
    {"dialog.open", R"({"directory":"yes"})", "invalid option `directory`: expected a boolean"},
    {"dialog.message", R"({"text":"hi","title":"","kind":7})", "invalid option `kind`: expected a string"},
    {"http.fetch", R"({"url":"https://a.aliyuncs.com/x","method":5})", "invalid option `method`: expected a string"},

    {"core.invoke", R"({})", "missing option `command`: expected a string"},
    {"core.invoke", R"({"command":5})", "invalid option `command`: expected a string"},
    {"core.invoke", R"({"command":"grant_paths","args":[1]})", "invalid option `args`: expected an object"},
    {"core.invoke", R"({"command":"grant_paths","args":"x"})", "invalid option `args`: expected an object"},
    {"event.emit", R"({"payload":1})", "missing option `name`: expected a string"},
    {"event.emit", R"({"name":{}})", "invalid option `name`: expected a string"},
    {"path.dir", R"({"which":1})", "invalid option `which`: expected a string"},
    {"path.dir", R"({"which":"root"})",
     "invalid option `which`: expected \"config\", \"data\", \"documents\", \"home\" or \"downloads\""},
    {"path.resolve", R"({"parts":"a/b"})", "invalid option `parts`: expected an array of strings"},
    {"path.resolve", R"({"parts":["a",1]})", "invalid option `parts`: expected an array of strings"},
    {"dialog.open", R"({"multiple":1})", "invalid option `multiple`: expected a boolean"},
    {"dialog.open", R"({"defaultPath":["/tmp"]})", "invalid option `defaultPath`: expected a string"},
    {"dialog.open", R"({"filters":{"name":"x"}})", "invalid option `filters`: expected an array of {name, extensions}"},
    {"dialog.open", R"({"filters":[5]})", "invalid option `filters[0]`: expected an object {name, extensions}"},
    {"dialog.open", R"({"filters":[{"name":"a","extensions":["png"]},{"name":7}]})",
     "invalid option `filters[1].name`: expected a string"},
    {"dialog.open", R"({"filters":[{"name":"a","extensions":"png"}]})",
     "invalid option `filters[0].extensions`: expected an array of strings"},
    {"dialog.save", R"({"title":false})", "invalid option `title`: expected a string"},
    {"dialog.save", R"({"defaultPath":3})", "invalid option `defaultPath`: expected a string"},
    {"dialog.save", R"({"filters":[{"extensions":[null]}]})",
     "invalid option `filters[0].extensions`: expected an array of strings"},
    {"dialog.message", R"({"text":5})", "invalid option `text`: expected a string"},
    {"dialog.message", R"({"text":"hi","title":[]})", "invalid option `title`: expected a string"},
    {"dialog.message", R"({"text":"hi","kind":"fatal"})",
     "invalid option `kind`: expected \"info\", \"warning\" or \"error\""},
    {"http.fetch", R"({})", "missing option `url`: expected a string"},
    {"http.fetch", R"({"url":5})", "invalid option `url`: expected a string"},
    {"http.fetch", R"({"url":"https://x","method":"GET /admin HTTP/1.1\r\nX:"})",
     "invalid option `method`: expected an HTTP method name"},
    {"http.fetch", R"({"url":"https://x","method":""})", "invalid option `method`: expected an HTTP method name"},
    {"http.fetch", R"({"url":"https://x","headers":[]})", "invalid option `headers`: expected an object of strings"},
    {"http.fetch", R"({"url":"https://x","headers":{"X-Count":1}})", "invalid option `headers.X-Count`: expected a string"},
    {"http.fetch", R"({"url":"https://x","headers":{"bad name":"v"}})",
     "invalid option `headers`: \"bad name\" is not a header name"},
    {"http.fetch", R"({"url":"https://x","headers":{"X-A":"v\r\nHost: evil"}})",
     "invalid option `headers.X-A`: line breaks and NUL are not allowed"},
    {"http.fetch", R"({"url":"https://x","text":{}})", "invalid option `text`: expected a string"},
    {"http.fetch", R"({"url":"https://x","base64":1})", "invalid option `base64`: expected a string"},
    {"http.fetch", R"({"url":"https://x","base64":"not base64!"})", "invalid option `base64`: expected Base64 text"},
    {"http.fetch", R"({"url":"https://x","text":"a","base64":"YQ=="})",
     "invalid option `base64`: give the body as `text` or as `base64`, not both"},
    {"http.fetch", R"({"url":"https://x","maxBytes":-1})",
     "invalid option `maxBytes`: expected a whole number of bytes, 0 or more"},
    {"http.fetch", R"({"url":"https://x","maxBytes":"11534336"})",
     "invalid option `maxBytes`: expected a whole number of bytes, 0 or more"},
    {"http.fetch", R"({"url":"https://x","maxBytes":1.5})",
     "invalid option `maxBytes`: expected a whole number of bytes, 0 or more"},
    {"fs.exists", R"({})", "missing option `path`: expected a string"},
    {"fs.exists", R"({"path":5})", "invalid option `path`: expected a string"},
    {"fs.readDir", R"({"path":null})", "invalid option `path`: expected a string"},
    {"fs.readFile", R"({"path":["/a"]})", "invalid option `path`: expected a string"},
    {"fs.readTextFile", R"({"path":true})", "invalid option `path`: expected a string"},
    {"fs.stat", R"({"path":{}})", "invalid option `path`: expected a string"},
    {"fs.mkdir", R"({"path":"/a","recursive":"yes"})", "invalid option `recursive`: expected a boolean"},
    {"fs.remove", R"({"path":"/a","recursive":1})", "invalid option `recursive`: expected a boolean"},
    {"fs.rename", R"({"from":"/a"})", "missing option `to`: expected a string"},
    {"fs.rename", R"({"from":1,"to":"/b"})", "invalid option `from`: expected a string"},
    {"fs.writeFile", R"({"path":"/a"})", "missing option `base64`: expected a string"},
    {"fs.writeFile", R"({"path":"/a","base64":"@@@@"})", "invalid option `base64`: expected Base64 text"},
    {"fs.writeFile", R"({"path":"/a","base64":"","append":"no"})", "invalid option `append`: expected a boolean"},
    {"fs.writeTextFile", R"({"path":"/a","text":5})", "invalid option `text`: expected a string"},
    {"fs.writeTextFile", R"({"path":"/a","text":"x","append":0})", "invalid option `append`: expected a boolean"},
    {"fs.writeBlob", R"({"path":"/a"})", "missing option `url`: expected a string"},
    {"fs.writeBlob", R"({"path":"/a","url":["blob:x"]})", "invalid option `url`: expected a string"},
    {"fs.writeBlob", R"({"url":"blob:x"})", "missing option `path`: expected a string"},
    {"fs.writeBlob", R"({"path":"/a","url":"blob:x","append":"yes"})", "invalid option `append`: expected a boolean"},
    {"fs.writeBlob", R"({"path":"/a","url":"blob:x","sync":1})", "invalid option `sync`: expected a boolean"},
    {"fs.syncFs", R"({})", "missing option `path`: expected a string"},
    {"fs.syncFs", R"({"path":false})", "invalid option `path`: expected a string"},
    {"fs.crc32", R"({})", "missing option `path`: expected a string"},
    {"fs.crc32", R"({"path":3})", "invalid option `path`: expected a string"},
    {"fs.appendParts", R"({"path":"/a"})", "missing option `parts`: expected an array of parts"},
    {"fs.appendParts", R"({"path":"/a","parts":{}})", "invalid option `parts`: expected an array of parts"},
    {"fs.appendParts", R"({"parts":[]})", "missing option `path`: expected a string"},
    {"fs.appendParts", R"({"path":"/a","parts":[5]})",
     "invalid option `parts`: expected {base64} or {from, size, crc?} in every part"},
    {"fs.appendParts", R"({"path":"/a","parts":[{}]})",
     "invalid option `parts`: expected {base64} or {from, size, crc?} in every part"},
    {"fs.appendParts", R"({"path":"/a","parts":[{"base64":"@@@@"}]})", "invalid option `parts`: expected Base64 text"},
    {"fs.appendParts", R"({"path":"/a","parts":[{"from":"/b"}]})",
     "invalid option `parts`: expected {base64} or {from, size, crc?} in every part"},
    {"fs.appendParts", R"({"path":"/a","parts":[{"from":"/b","size":-1}]})",
     "invalid option `parts`: expected {base64} or {from, size, crc?} in every part"},
    {"fs.appendParts", R"({"path":"/a","parts":[{"from":"/b","size":1,"crc":4294967296}]})",
     "invalid option `parts`: expected {base64} or {from, size, crc?} in every part"},
    {"fs.appendParts", R"({"path":"/a","parts":[{"from":5,"size":1}]})",
     "invalid option `parts`: expected {base64} or {from, size, crc?} in every part"},
    {"fs.appendParts", R"({"path":"/a","parts":[],"sync":"no"})", "invalid option `sync`: expected a boolean"},
    {"fs.chmod", R"({"path":"/a"})", "unknown file operation: chmod"},
    {"shell.exec", R"({})", "unknown operation: shell.exec"},
    {"core.invoke", R"([1,2])", "arguments must be a JSON object"},
    {"core.invoke", R"("text")", "arguments must be a JSON object"},
    {"core.invoke", R"({"command":)", "arguments must be a JSON object"},
};

// Carries no state of its own; it only ties the row type to the parameterised test.
class BridgeInputRefusals : public ::testing::TestWithParam<BadCall> {};

// Runs once per table row. A row should hold a single mistake unless it is meant to fix which one
// is reported first, because only one error text comes back.
TEST_P(BridgeInputRefusals, AnswerATextNamingTheOption) {
  const BadCall& c = GetParam();
  Expected<BridgeCall> r = decode_bridge_call_text(c.op, c.args);
  // ASSERT rather than EXPECT: an accepted call has no error to compare, so the test must stop
  // before error() is read.
  ASSERT_FALSE(r) << "accepted";
  EXPECT_EQ(r.error(), c.error);
}

// Each row becomes a test of its own, numbered by its position in the table, so inserting a row in
// the middle shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(EveryOption, BridgeInputRefusals, ::testing::ValuesIn(kBadCalls));

// Decodes a call that should be accepted and hands back its alternative T. ASSERT macros need a
// function returning void, so failures are recorded with EXPECT and a default-made T is returned
// instead; the caller then carries on, and its own checks may fail as well. T must therefore be
// default-constructible.
template <class T>
T decoded(const char* op, const char* args) {
  // The text streamed after the check below is evaluated only when the check fails, so error() is
  // not asked of a successful result.
  Expected<BridgeCall> r = decode_bridge_call_text(op, args);
  EXPECT_TRUE(r) << r.error();
  if (!r) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(r.value()));
  // The second holds_alternative keeps std::get from throwing when the call decoded to another
  // type, which the line above has already recorded as a failure.
  return std::holds_alternative<T>(r.value()) ? std::get<T>(r.value()) : T{};
}

// An optional option given as null counts as left out and takes its default, as `args`, `title`,
// `recursive` and `append` show here. A required one does not: the table has `path` as null
// refused as invalid.
TEST(BridgeInput, WellFormedCallsDecodeWithTheirDefaults) {
  // The unknown member "extra" is ignored, not refused, so a page may send more than the host
  // knows.
  auto invoke = decoded<CoreInvoke>("core.invoke", R"({"command":"grant_dir","args":{"dir":"/d"},"extra":1})");
  EXPECT_EQ(invoke.command, "grant_dir");
  EXPECT_EQ(invoke.args, json({{"dir", "/d"}}));
  // A null `args` arrives as an empty object, not as a JSON null, so a command body can look up
  // members directly.
  EXPECT_EQ(decoded<CoreInvoke>("core.invoke", R"({"command":"x","args":null})").args, json::object());

  auto emit = decoded<EventEmit>("event.emit", R"({"name":"qlm-flush-done","payload":{"ok":true}})");
  EXPECT_EQ(emit.name, "qlm-flush-done");
  EXPECT_EQ(emit.payload, json({{"ok", true}}));

  EXPECT_EQ(decoded<PathDir>("path.dir", R"({"which":"downloads"})").which, PathDir::Downloads);
  EXPECT_EQ(decoded<PathResolve>("path.resolve", R"({"parts":["a","b"]})").parts, (std::vector<std::string>{"a", "b"}));

  auto open = decoded<DialogOpen>("dialog.open", R"({"title":null})");
  EXPECT_FALSE(open.save || open.directory || open.multiple);
  EXPECT_EQ(open.title, "");
  // Open and save share the type DialogOpen, told apart by `save`. The relative default path comes
  // through as given; decoding does not resolve it.
  auto save = decoded<DialogOpen>(
      "dialog.save", R"({"title":"保存","defaultPath":"a.png","filters":[{"name":"PNG 文件","extensions":["png"]}]})");
  EXPECT_TRUE(save.save);
  EXPECT_EQ(save.title, "保存");
  EXPECT_EQ(save.defaultPath, "a.png");
  ASSERT_EQ(save.filters.size(), 1u);
  EXPECT_EQ(save.filters[0].name, "PNG 文件");
  EXPECT_EQ(save.filters[0].extensions, std::vector<std::string>{"png"});

  auto msg = decoded<DialogMessage>("dialog.message", R"({"text":"hi","kind":"warning"})");
  EXPECT_EQ(msg.text, "hi");
  EXPECT_EQ(msg.kind, DialogMessage::Warning);
  // Leaving out `kind` gives Info, while an unknown kind such as "fatal" is refused in the table
  // rather than falling back to it.
  EXPECT_EQ(decoded<DialogMessage>("dialog.message", R"({"text":"hi"})").kind, DialogMessage::Info);

  auto fetch = decoded<HttpFetch>("http.fetch", R"({"url":"https://x","method":"post","headers":{"X-A":"1"},"base64":"aGk="})");
  // The method is turned to upper case: "post" in, "POST" out.
  EXPECT_EQ(fetch.method, "POST");
  ASSERT_EQ(fetch.headers.size(), 1u);
  EXPECT_EQ(fetch.headers[0], (std::pair<std::string, std::string>{"X-A", "1"}));
  // Base64 is decoded at this stage: "aGk=" becomes the two bytes "hi", so what follows sees plain
  // bytes whether the page sent text or Base64.
  EXPECT_EQ(fetch.body, std::optional<std::string>("hi"));
  auto get = decoded<HttpFetch>("http.fetch", R"({"url":"https://x"})");
  EXPECT_EQ(get.method, "GET");
  // No body at all is an empty optional, which stays distinct from a body of zero bytes.
  EXPECT_FALSE(get.body);

  auto write = decoded<FsCall>("fs.writeFile", R"({"path":"/d/a.bin","base64":"AP8=","append":true})");
  EXPECT_EQ(write.op, FsCall::WriteFile);
  // "AP8=" stands for the bytes 00 FF. The explicit length 2 is needed because a string built from
  // the literal alone would end at the NUL.
  EXPECT_EQ(write.bytes, std::string("\x00\xff", 2));
  // One field serves two options: `flag` holds `append` for the writes and `recursive` for remove,
  // so its meaning depends on `op`.
  EXPECT_TRUE(write.flag);
  auto rename = decoded<FsCall>("fs.rename", R"({"from":"/d/a","to":"/d/b"})");
  // The source of a rename, `from` in the call, lands in `path`; only the target has a field of
  // its own.
  EXPECT_EQ(rename.path, "/d/a");
  EXPECT_EQ(rename.to, "/d/b");
  EXPECT_FALSE(decoded<FsCall>("fs.remove", R"({"path":"/d/a","recursive":null})").flag);
  auto blob = decoded<FsCall>("fs.writeBlob", R"({"path":"/d/a.bin","url":"blob:orvelle://app/x","append":null})");
  EXPECT_EQ(blob.op, FsCall::WriteBlob);
  EXPECT_EQ(blob.path, "/d/a.bin");
  EXPECT_EQ(blob.url, "blob:orvelle://app/x");
  EXPECT_FALSE(blob.flag);
  EXPECT_TRUE(blob.sync);  // synced unless the page says otherwise
  EXPECT_FALSE(decoded<FsCall>("fs.writeBlob", R"({"path":"/d/a.bin","url":"blob:orvelle://app/x","append":true,"sync":false})").sync);
  EXPECT_EQ(decoded<FsCall>("fs.syncFs", R"({"path":"/d/images"})").op, FsCall::SyncFs);
  auto crc = decoded<FsCall>("fs.crc32", R"({"path":"/d/a.png"})");
  EXPECT_EQ(crc.op, FsCall::Crc32);
  EXPECT_EQ(crc.path, "/d/a.png");
  // Three parts cover the accepted shapes: bytes given inline, a file with a size only, and a file
  // with size and checksum. The last one also shows that a size of 0 is allowed, where the table
  // refuses -1.
  auto append = decoded<FsCall>(
      "fs.appendParts", R"({"path":"/d/o.zip","parts":[{"base64":"AP8="},{"from":"/d/a.png","size":7},{"from":"/d/b.png","size":0,"crc":4294967295}]})");
  EXPECT_EQ(append.op, FsCall::AppendParts);
  EXPECT_TRUE(append.sync);
  ASSERT_EQ(append.parts.size(), 3u);
  EXPECT_FALSE(append.parts[0].file);
  EXPECT_EQ(append.parts[0].bytes, std::string("\x00\xff", 2));
  EXPECT_TRUE(append.parts[1].file);
  EXPECT_EQ(append.parts[1].from, "/d/a.png");
  EXPECT_EQ(append.parts[1].size, 7u);
  // A checksum left out must stay absent rather than become 0, since 0 is itself a possible CRC-32
  // value.
  EXPECT_FALSE(append.parts[1].crc.has_value());
  // 4294967295 is the largest value that fits 32 bits; the table refuses the next one, 4294967296.
  EXPECT_EQ(append.parts[2].crc, std::optional<std::uint32_t>(0xFFFFFFFFu));
  EXPECT_FALSE(decoded<FsCall>("fs.appendParts", R"({"path":"/d/o.zip","parts":[],"sync":false})").sync);
  // more parts than one call takes
  std::string many = R"({"path":"/d/o.zip","parts":[)";
  // Counting up to and including kMaxAppendParts makes one part too many. Each part is valid in
  // itself, an empty Base64 text, so the count alone can cause the refusal.
  for (std::size_t i = 0; i <= kMaxAppendParts; ++i) many += std::string(i ? "," : "") + R"({"base64":""})";
  many += "]}";
  Expected<BridgeCall> too_many = decode_bridge_call_text("fs.appendParts", many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "invalid option `parts`: too many parts");
}

// Nesting has a limit of its own, with its own message, so the answer shows that the depth was the
// reason and not broken JSON.
TEST(BridgeInput, DeeplyNestedArgumentsAreRefusedBeforeParsing) {
  // The brackets balance, which makes this well-formed JSON, 100000 arrays deep.
  const std::string deep = "{\"command\":\"x\",\"args\":{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  Expected<BridgeCall> r = decode_bridge_call_text("core.invoke", deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "arguments nested deeper than 256 levels");
  // Brackets inside texts do not count.
  const std::string text = "{\"command\":\"x\",\"args\":{\"a\":\"" + std::string(1000, '[') + "\\\"\"}}";
  // The 1000 brackets would pass the limit of 256 if they were counted. The escaped quote after
  // them must not be taken for the end of the text, or the scan would lose track of what lies
  // inside it.
  EXPECT_TRUE(decode_bridge_call_text("core.invoke", text));
}

// Accepts only complete, padded groups of four. Missing padding ("YQ"), too much of it ("Y==="),
// data after it ("YQ=a") and white space, even a final line break, are refused, not repaired.
TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    // Empty input decodes to an empty string, while nullopt means refused; the optional keeps the
    // two apart.
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/8=", std::string("\xfb\xff", 2)},
      {"YQ", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ=a", std::nullopt},
      {"YW J", std::nullopt},
      {"YWJj\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

// run_guarded runs the work and calls the answer function only if the work throws. Each step
// resets `answered` to "-" first, so a text left over from the step before cannot pass for a new
// one.
TEST(RunGuarded, AnExceptionBecomesTheCallsAnswer) {
  std::string answered = "-";
  // Asking a JSON number for a string throws the JSON library's type error, whose message is
  // passed on to the page.
  run_guarded([] { (void)json(5).get<std::string>(); }, [&](std::string t) { answered = std::move(t); });
  EXPECT_NE(answered.find("type must be string"), std::string::npos) << answered;

  answered = "-";
  // An int is not a std::exception and carries no message, so a fixed text is answered.
  run_guarded([] { throw 42; }, [&](std::string t) { answered = std::move(t); });
  EXPECT_EQ(answered, "内部错误");

  answered = "-";
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD; the rest of
  // the message is kept.
  run_guarded([] { throw std::runtime_error("bad \xff byte"); }, [&](std::string t) { answered = std::move(t); });
  EXPECT_EQ(answered, "bad \xEF\xBF\xBD byte");  // stays valid UTF-8 for the page

  answered = "-";
  run_guarded([] {}, [&](std::string t) { answered = std::move(t); });
  // Work that ends normally leaves the answer function uncalled: run_guarded reports failures
  // only, and a success has to be answered by the work itself.
  EXPECT_EQ(answered, "-");

  // An answer that throws too ends nowhere but here.
  run_guarded([] { throw 1; }, [](std::string) { throw std::runtime_error("no memory"); });
}

// A limit is checked twice: against the length the server declares, then against the bytes that
// really arrive, because the declared one may be absent or wrong. A limit of 0 means none.
TEST(BridgeInput, FetchByteLimitStopsPastTheLimitOnly) {
  EXPECT_EQ(decoded<HttpFetch>("http.fetch", R"({"url":"https://x"})").max_bytes, 0u);
  EXPECT_EQ(decoded<HttpFetch>("http.fetch", R"({"url":"https://x","maxBytes":11534336})").max_bytes, 11534336u);

  // Declared lengths: at the limit passes, one byte more is refused before
  // any byte is read; what is not a plain count is left to the running count.
  BodyLimit lim(100);
  EXPECT_TRUE(lim.declared("100"));
  EXPECT_FALSE(lim.declared("101"));
  // This number does not fit 64 bits. It must count as too large, not as unreadable, since
  // unreadable text like "abc" is let through.
  EXPECT_FALSE(lim.declared("99999999999999999999999999"));
  EXPECT_TRUE(lim.declared("abc"));
  EXPECT_TRUE(BodyLimit(0).declared("99999999999"));

  // Received chunks: the running total decides.
  EXPECT_TRUE(lim.received(60));
  // 60 + 40 = 100 just reaches the limit and passes. The declared lengths checked above have added
  // nothing to this total.
  EXPECT_TRUE(lim.received(40));
  // The 101st byte is the first one over.
  EXPECT_FALSE(lim.received(1));
  BodyLimit none(0);
  // 2^40 bytes in one chunk still pass, as 0 switches the limit off.
  EXPECT_TRUE(none.received(1ull << 40));
}

// fetch_body_limit merges the page's wish with the host's ceiling. A plain minimum would not do:
// for a wish of 0 it would give 0, which BodyLimit takes as no limit, and the ceiling would be
// gone.
TEST(BridgeInput, EveryFetchIsReadUnderTheHostsCeiling) {
  // 64 MiB is 67108864 bytes, well above the 11534336 asked for below, so that request keeps its
  // own value.
  const std::uint64_t cap = 64ull * 1024 * 1024;
  EXPECT_EQ(fetch_body_limit(0, cap), cap);                // no limit asked: the ceiling
  EXPECT_EQ(fetch_body_limit(11534336, cap), 11534336u);   // a lower one is kept
  EXPECT_EQ(fetch_body_limit(cap + 1, cap), cap);          // a higher one is not
  EXPECT_EQ(fetch_body_limit(1ull << 40, cap), cap);
  BodyLimit lim(fetch_body_limit(0, cap));
  EXPECT_FALSE(lim.declared("104857600"));                 // 100 MiB refused before reading
  // One chunk may use up the whole ceiling; the single byte after it is refused.
  EXPECT_TRUE(lim.received(cap));
  EXPECT_FALSE(lim.received(1));
}

}  // namespace
}  // namespace orvelle::shell
