// The clipboard commands over a host whose clipboard is a plain record:
// what reaches the clipboard, what the page gets back, and what page bytes
// that are not a usable image do (an error text, the clipboard untouched).
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstring>

#include "orvelle/clipboard.hpp"
#include "orvelle/dispatcher.hpp"
#include "test_support.hpp"

namespace orvelle {
namespace {

using testing::Answers;
using testing::FakeHost;
using testing::QueueExecutor;
using testing::TempDir;

// A host whose clipboard and notification area are members.
class ClipHost : public FakeHost {
 public:
  using FakeHost::FakeHost;
  std::string clipboard_text() override { return text; }
  // Returning nullopt reports success to the command.
  std::optional<std::string> set_clipboard_text(const std::string& t) override {
    text = t;
    ++writes;
    return std::nullopt;
  }
  std::optional<RgbaImage> clipboard_image() override { return image; }
  std::optional<std::string> set_clipboard_image(const RgbaImage& im) override {
    image = im;
    ++writes;
    return std::nullopt;
  }
  // The call is recorded even when notify_error is set, so a test can see what arrived in either
  // case.
  std::optional<std::string> show_notification(const std::string& t, const std::string& b) override {
    shown.emplace_back(t, b);
    return notify_error;
  }
  std::string text;
  std::optional<RgbaImage> image;
  // Counts text and image writes together, so 0 shows that neither kind happened.
  int writes = 0;
  std::vector<std::pair<std::string, std::string>> shown;
  std::optional<std::string> notify_error;
};

// The members depend on the ones above them: the host lives in the temporary folder, and the
// dispatcher uses both the host and the executor. Reordering them would break construction and
// teardown.
struct Fixture {
  TempDir tmp;
  ClipHost host{tmp.path()};
  QueueExecutor exec;
  Dispatcher d{host, exec};
  // Runs one command to its end: work left on the executor is drained before the answers are
  // counted, and exactly one answer is expected.
  CommandResult call(const char* name, const json& args) {
    Answers a;
    d.handle(name, args, a.responder());
    exec.run_all();
    EXPECT_EQ(a.results.size(), 1u);
    // EXPECT_EQ does not stop the test, so a missing answer becomes a failure result instead of a
    // read past the end.
    return a.results.empty() ? CommandResult::failure("no answer") : a.results[0];
  }
};

void vips_check(int rc) {
  if (rc) {
    // libvips appends to its error buffer, so it is cleared to keep this text out of the next
    // failure.
    ADD_FAILURE() << vips_error_buffer();
    vips_error_clear();
  }
}

// RGBA pixels of a 3 × 2 picture, every pixel different (alpha too).
RgbaImage three_by_two() {
  RgbaImage im{3, 2, {}};
  // The pixel with alpha 1 would show any premultiplying: 40, 50 and 60 times 1/255 all round to 0
  // and could not be recovered.
  const unsigned char px[] = {255, 0,   0,   255, 0,  255, 0,  255, 0,  0,  255, 255,
                              10,  20,  30,  128, 40, 50,  60, 1,   70, 80, 90,  200};
  // The length is passed because the data holds zero bytes, which would end a C string.
  im.pixels.assign(reinterpret_cast<const char*>(px), sizeof px);
  return im;
}

// The bytes of an image in a format, made by libvips from RGBA pixels.
std::string encoded(const RgbaImage& im, const char* kind, bool drop_alpha = false) {
  EXPECT_TRUE(vips_init("orvelle-tests") == 0);
  // libvips uses this memory without copying it, so im.pixels has to stay alive until m is
  // released below.
  VipsImage* m = vips_image_new_from_memory(im.pixels.data(), im.pixels.size(), static_cast<int>(im.width),
                                            static_cast<int>(im.height), 4, VIPS_FORMAT_UCHAR);
  VipsImage* src = m;
  VipsImage* rgb = nullptr;
  if (drop_alpha) {
    // Takes three bands from band 0, leaving RGB without alpha.
    vips_check(vips_extract_band(m, &rgb, 0, "n", 3, nullptr));
    src = rgb;
  }
  void* buf = nullptr;
  size_t len = 0;
  const std::string k = kind;
  // Stays at -1 for a kind not listed, which vips_check then reports as a failure.
  int rc = -1;
  if (k == "png") rc = vips_pngsave_buffer(src, &buf, &len, nullptr);
  else if (k == "jpg") rc = vips_jpegsave_buffer(src, &buf, &len, "Q", 95, nullptr);
  else if (k == "webp") rc = vips_webpsave_buffer(src, &buf, &len, "lossless", TRUE, nullptr);
  else if (k == "tif") rc = vips_tiffsave_buffer(src, &buf, &len, nullptr);
  else if (k == "gif") rc = vips_gifsave_buffer(src, &buf, &len, nullptr);
  vips_check(rc);
  std::string out(static_cast<const char*>(buf), len);
  // The save functions allocate the buffer with GLib, so it goes back through g_free once copied.
  g_free(buf);
  if (rgb) g_object_unref(rgb);
  g_object_unref(m);
  return out;
}

std::uint32_t crc32(const std::string& s) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char ch : s) {
    c ^= ch;
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the constant is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

// A valid, tiny PNG whose header declares w × h RGBA pixels.
std::string png_declaring(std::uint32_t w, std::uint32_t h) {
  // PNG stores numbers with the highest byte first: 3 becomes 00 00 00 03.
  auto be32 = [](std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 255);
    return s;
  };
  auto chunk = [&](const std::string& type, const std::string& body) {
    // The length counts the body alone, while the checksum covers the type and the body.
    return be32(static_cast<std::uint32_t>(body.size())) + type + body + be32(crc32(type + body));
  };
  const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  // These eight bytes are all the image data there is, whatever size the header declares, so a
  // test can present a huge picture at almost no cost. The explicit lengths here and above keep
  // the zero bytes.
  const std::string idat("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

TEST(Base64, RoundTripsEveryTailLength) {
  // The lengths cover each remainder modulo 3, and the last text carries a zero byte and bytes
  // above 0x7f.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10\x80", 4)}) {
    auto back = base64_decode_strict(base64_encode(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value(), s);
  }
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("a"), "YQ==");
}

TEST(Base64, RefusesWhatIsNotStrictStandardBase64) {
  // The length is checked before the symbols, so "!!" is reported for its length and "!!!!" for
  // its first symbol. Padding counts as a bad symbol wherever it cannot stand. In "YR==" the R is
  // 17, binary 010001, whose low four bits belong to no byte and must be zero; Q, 16, passes.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"!!", "invalid Base64: length 2 is not a multiple of 4"},
      {"!!!!", "invalid Base64 symbol '!' at offset 0"},
      {"YQ", "invalid Base64: length 2 is not a multiple of 4"},  // padding left out
      {"YQ=A", "invalid Base64 symbol '=' at offset 2"},
      {"Y===", "invalid Base64 symbol '=' at offset 1"},
      {"YR==", "invalid Base64: last symbol at offset 1 carries stray bits"},
      {"YW-_", "invalid Base64 symbol '-' at offset 2"},  // the URL alphabet
      {"YW I", "invalid Base64 symbol byte 0x20 at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_strict(c.text);
    EXPECT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ClipboardText, WriteThenRead) {
  Fixture f;
  auto w = f.call("clipboard_write_text", {{"text", "你好，画布"}});
  ASSERT_TRUE(w.ok) << w.error;
  // A successful write answers null, not an empty object or a flag.
  EXPECT_TRUE(w.value.is_null());
  EXPECT_EQ(f.host.text, "你好，画布");
  auto r = f.call("clipboard_read_text", json::object());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "你好，画布");
}

TEST(ClipboardImage, ReadAnswersAPngOfTheSamePixels) {
  Fixture f;
  f.host.image = three_by_two();
  auto r = f.call("clipboard_read_image", json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["width"], 3);
  EXPECT_EQ(r.value["height"], 2);
  auto png = base64_decode_strict(r.value["pngBase64"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(png.value().substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The pixels are compared after decoding, because the compressed bytes may differ between
  // encoders for the same picture.
  auto back = decode_to_rgba(png.value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value().pixels, three_by_two().pixels);
}

TEST(ClipboardImage, ReadWithoutAUsableImage) {
  Fixture f;
  auto none = f.call("clipboard_read_image", json::object());
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());

  // A width of 0 is treated like no image at all: null and no error.
  f.host.image = RgbaImage{0, 5, {}};
  auto empty = f.call("clipboard_read_image", json::object());
  ASSERT_TRUE(empty.ok);
  EXPECT_TRUE(empty.value.is_null());

  // Fewer pixel bytes than the size says, and a size whose product overflows.
  for (RgbaImage bad : {RgbaImage{3, 2, std::string(23, '\0')}, RgbaImage{0x80000000u, 0x80000000u, std::string(16, '\0')}}) {
    // 3 × 2 × 4 needs 24 bytes and the first image has 23. For the second, 2^31 × 2^31 × 4 is
    // 2^64, which wraps to 0 in 64 bits, so a plain product would look smaller than the 16 bytes
    // given.
    f.host.image = bad;
    auto r = f.call("clipboard_read_image", json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "剪贴板图片像素数据不完整");
  }
}

// Every format the thumbnail maker reads reaches the clipboard as RGBA of
// the image's size; lossless ones with their exact pixels.
TEST(ClipboardImage, WriteDecodesEachReadableFormat) {
  // `exact` asks for identical pixels. `alpha` says whether the source keeps its alpha band; for
  // jpg and gif it is dropped before encoding.
  const struct {
    const char* kind;
    bool exact;
    bool alpha;
  } kinds[] = {{"png", true, true}, {"webp", true, true}, {"tif", true, true}, {"jpg", false, false}, {"gif", false, false}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    Fixture f;
    const std::string bytes = encoded(three_by_two(), k.kind, !k.alpha);
    // The argument is called pngBase64 but carries each of these formats, so the command has to go
    // by the bytes.
    auto r = f.call("clipboard_write_image", {{"pngBase64", base64_encode(bytes)}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(f.host.image);
    EXPECT_EQ(f.host.image->width, 3u);
    EXPECT_EQ(f.host.image->height, 2u);
    // 3 × 2 pixels of four bytes each, also for the sources that had only three bands.
    ASSERT_EQ(f.host.image->pixels.size(), 24u);
    if (k.exact) {
      EXPECT_EQ(f.host.image->pixels, three_by_two().pixels);
    }
    if (!k.alpha) {
      // Walks the alpha bytes 3, 7, up to 23: a source without alpha has to arrive fully opaque.
      for (int i = 3; i < 24; i += 4) EXPECT_EQ(static_cast<unsigned char>(f.host.image->pixels[i]), 255);
    }
  }
}

TEST(ClipboardImage, AWrittenBmpArrivesToo) {
  // 2 × 1 24-bit BMP, bottom-up rows: blue then red.
  std::string bmp(62, '\0');
  // BMP stores numbers with the lowest byte first, the reverse of be32 above.
  auto put32 = [&](int at, std::uint32_t v) { for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>((v >> (8 * i)) & 255); };
  bmp[0] = 'B';
  bmp[1] = 'M';
  // 62 is the whole file: pixel data starting at 54, as the next call records, plus the 8 bytes of
  // the row.
  put32(2, 62);
  put32(10, 54);
  put32(14, 40);
  put32(18, 2);
  put32(22, 1);
  bmp[26] = 1;
  bmp[28] = 24;
  put32(34, 8);
  // Pixels are stored as blue, green, red, and a row is padded to a multiple of four bytes: 2 × 3
  // = 6 becomes 8.
  const unsigned char row[] = {255, 0, 0, 0, 0, 255, 0, 0};
  std::memcpy(&bmp[54], row, 8);
  Fixture f;
  auto r = f.call("clipboard_write_image", {{"pngBase64", base64_encode(bmp)}});
  // Only this exact text skips the test, for a libvips built without a BMP loader; any other error
  // still fails it.
  if (!r.ok && r.error == "no BMP decoder available") GTEST_SKIP() << r.error;
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(f.host.image);
  EXPECT_EQ(f.host.image->width, 2u);
  // The first pixel's 255, 0, 0 turns into 0, 0, 255 with 255 added as alpha, so swapped channels
  // would show.
  const unsigned char want[] = {0, 0, 255, 255, 255, 0, 0, 255};
  EXPECT_EQ(f.host.image->pixels, std::string(reinterpret_cast<const char*>(want), 8));
}

// Page bytes that are no usable image: an error text, the clipboard as it was.
TEST(ClipboardImage, RefusedWritesLeaveTheClipboardAlone) {
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>";
  const std::string png = encoded(three_by_two(), "png");
  // An empty error_start accepts any text, as the wording then comes from the decoder. 512 MiB is
  // 536,870,912 bytes; 11600 × 11600 × 4 is 538,240,000, just past it. The cut PNG keeps its
  // 8-byte signature, the 25-byte header chunk and 7 bytes more, so its size can be read but its
  // pixels cannot.
  const struct {
    const char* label;
    std::string b64;
    const char* error_start;
  } cases[] = {
      {"not Base64", "!!", "invalid Base64"},
      {"empty", "", "unsupported image format"},
      {"an SVG (read by no allowed loader)", base64_encode(svg), "unsupported image format"},
      {"a PDF", base64_encode("%PDF-1.4\n%\xe2\xe3\n1 0 obj"), "unsupported image format"},
      {"a PNG declaring 60000×60000", base64_encode(png_declaring(60000, 60000)),
       "image too large to decode (over 512 MiB): 60000×60000"},
      {"a PNG declaring 11600×11600 (just over)", base64_encode(png_declaring(11600, 11600)),
       "image too large to decode (over 512 MiB)"},
      {"a PNG cut after its header", base64_encode(png.substr(0, 40)), ""},
      {"a PNG signature alone", base64_encode(png.substr(0, 8)), ""},
      {"a JPEG start alone", base64_encode(std::string("\xff\xd8\xff\xe0", 4)), ""},
      {"GIF magic alone", base64_encode("GIF89a"), ""},
      {"RIFF WEBP header alone", base64_encode(std::string("RIFF\x04\0\0\0WEBP", 12)), ""},
      {"TIFF magic alone", base64_encode(std::string("II*\0", 4)), ""},
      {"BMP magic alone", base64_encode("BM"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    // Set directly on the host, so it does not count as a write.
    f.host.text = "kept";
    auto r = f.call("clipboard_write_image", {{"pngBase64", c.b64}});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    // rfind at position 0 compares the start of the text only, and an empty start matches at once.
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << r.error;
    EXPECT_EQ(f.host.writes, 0);
    EXPECT_FALSE(f.host.image);
  }
}

TEST(ClipboardImage, ExactlyTheLimitStillDecodesFromItsHeader) {
  // 11585 × 11585 × 4 is just under 512 MiB: the header check lets it pass
  // and the decoder then finds the pixel data cut short.
  Fixture f;
  // The product is 536,848,900 bytes. 11586 × 11586 × 4 would be 536,941,584, so this is the
  // largest square that fits.
  auto r = f.call("clipboard_write_image", {{"pngBase64", base64_encode(png_declaring(11585, 11585))}});
  EXPECT_FALSE(r.ok);
  // A failure with some other text shows that the size check was passed and the decoder was
  // reached.
  EXPECT_EQ(r.error.find("image too large"), std::string::npos) << r.error;
  EXPECT_EQ(f.host.writes, 0);
}

TEST(Notify, PassesTitleAndBodyAndAnswersTheError) {
  Fixture f;
  auto ok = f.call("notify_desktop", {{"title", "出图完成"}, {"body", "共生成 4 张图片"}});
  ASSERT_TRUE(ok.ok);
  EXPECT_TRUE(ok.value.is_null());
  ASSERT_EQ(f.host.shown.size(), 1u);
  EXPECT_EQ(f.host.shown[0], std::make_pair(std::string("出图完成"), std::string("共生成 4 张图片")));
  f.host.notify_error = "The name org.freedesktop.Notifications was not provided by any .service files";
  auto bad = f.call("notify_desktop", {{"title", "t"}, {"body", "b"}});
  EXPECT_FALSE(bad.ok);
  // The host's text reaches the page unchanged.
  EXPECT_EQ(bad.error, *f.host.notify_error);
}

TEST(Notify, MarkupEscapesOnlyTheThreeCharacters) {
  // The & has to be escaped first or in the same pass; done after <, it would turn "&lt;" into
  // "&amp;lt;".
  EXPECT_EQ(escape_notification_markup("<b>x</b> & y"), "&lt;b&gt;x&lt;/b&gt; &amp; y");
  EXPECT_EQ(escape_notification_markup("成功 3 张，失败 1 张 \"'"), "成功 3 张，失败 1 张 \"'");
  // Text that already looks escaped is escaped again, so the user sees exactly what was sent.
  EXPECT_EQ(escape_notification_markup("&amp;"), "&amp;amp;");
}

// A session bus with one notification server at a time: its unique name,
// whether it reads markup, and every call made, in order.
class ServerBus : public NotifyBus {
 public:
  struct Call {
    std::string what, server, body;
  };
  // Answers for whichever server owns the name now and gives its unique name as sender, which is
  // how the notifier learns where to send. With no owner the reply is marked gone.
  NotifyReply capabilities(int budget_ms) override {
    calls.push_back({"caps", owner, ""});
    budgets.push_back(budget_ms);
    NotifyReply r;
    if (owner.empty()) {
      r.error = "The name org.freedesktop.Notifications was not provided by any .service files";
      r.gone = true;
      return r;
    }
    r.ok = true;
    r.sender = owner;
    r.capabilities = markup ? std::vector<std::string>{"body", "body-markup", "actions"}
                            : std::vector<std::string>{"body", "actions"};
    return r;
  }
  NotifyReply notify(const std::string& server, const std::string&, const std::string& body, int budget_ms) override {
    calls.push_back({"notify", server, body});
    budgets.push_back(budget_ms);
    NotifyReply r;
    // A call to a name that is no longer the owner fails as gone, whereas a refusal by the live
    // server sets only the error. The tests below rely on this difference: the first leads to a
    // second try, the second does not.
    if (server != owner || owner.empty()) {
      r.error = "The name " + server + " was not provided by any .service files";
      r.gone = true;
    } else if (refuse) {
      r.error = *refuse;
    } else {
      r.ok = true;
      shown.push_back(body);
    }
    return r;
  }
  // Empty means that no server is running.
  std::string owner;
  bool markup = true;
  std::optional<std::string> refuse;
  std::vector<Call> calls;
  std::vector<int> budgets;
  std::vector<std::string> shown;
  int asked() const {
    int n = 0;
    // The comparison adds 1 for each capabilities call and 0 for the rest.
    for (const Call& c : calls) n += c.what == "caps";
    return n;
  }
};

TEST(Notify, CapabilitiesAreAskedOnceAndEveryNotifyGoesToTheServerThatAnswered) {
  ServerBus bus;
  bus.owner = ":1.5";
  DesktopNotifier n;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(n.show(bus, "t", "<b>x</b> & " + std::to_string(i)), std::nullopt);
  EXPECT_EQ(bus.asked(), 1);
  EXPECT_EQ(bus.shown, (std::vector<std::string>{"&lt;b&gt;x&lt;/b&gt; &amp; 0", "&lt;b&gt;x&lt;/b&gt; &amp; 1",
                                                 "&lt;b&gt;x&lt;/b&gt; &amp; 2"}));
  for (const auto& c : bus.calls) {
    if (c.what == "notify") {
      EXPECT_EQ(c.server, ":1.5");
    }
  }
  // Both kinds of call record their budget, so each has to get between 1 and 1000 ms.
  for (int b : bus.budgets) {
    EXPECT_GE(b, 1);
    EXPECT_LE(b, 1000);
  }
}

// The server changes between notifications: the body is escaped for the
// one that shows it, whichever way the change goes, and the new server's
// capabilities are kept from then on.
TEST(Notify, ANewServerIsAskedAgainAndGetsTheBodyItsCapabilitiesCallFor) {
  struct Case {
    const char* label;
    bool before, after;
    const char* shown;
  };
  const Case cases[] = {
      {"markup, then plain", true, false, "<b>x</b> & y"},
      {"plain, then markup", false, true, "&lt;b&gt;x&lt;/b&gt; &amp; y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServerBus bus;
    bus.owner = ":1.5";
    bus.markup = c.before;
    DesktopNotifier n;
    ASSERT_EQ(n.show(bus, "t", "first"), std::nullopt);
    // The notifier still holds :1.5 from the first call, so sending there comes back as gone and
    // it has to ask again before the body can be escaped for :1.9.
    bus.owner = ":1.9";
    bus.markup = c.after;
    ASSERT_EQ(n.show(bus, "t", "<b>x</b> & y"), std::nullopt);
    ASSERT_EQ(bus.shown.size(), 2u);
    EXPECT_EQ(bus.shown[1], c.shown);
    ASSERT_EQ(n.show(bus, "t", "again"), std::nullopt);
    // One question per server over three notifications: the third reuses what :1.9 answered.
    EXPECT_EQ(bus.asked(), 2);
    EXPECT_EQ(bus.calls.back().server, ":1.9");
  }
}

TEST(Notify, NoServerAndRefusalsAnswerTheBusTextAndAreNotKept) {
  ServerBus bus;
  DesktopNotifier n;
  // No server: the bus's text, once (no second try), and asked anew later.
  auto none = n.show(bus, "t", "b");
  ASSERT_TRUE(none.has_value());
  EXPECT_NE(none->find("org.freedesktop.Notifications"), std::string::npos) << *none;
  // The single call is the capabilities question; with no server to name, no notify follows.
  EXPECT_EQ(bus.calls.size(), 1u);
  bus.owner = ":1.3";
  EXPECT_EQ(n.show(bus, "t", "b"), std::nullopt);
  // The failed question counts as the first, so the earlier failure was not remembered.
  EXPECT_EQ(bus.asked(), 2);

  // A server that refuses the call: its text, no retry, and the next call
  // asks the capabilities again.
  bus.refuse = "Invalid arguments";
  const std::size_t before = bus.calls.size();
  EXPECT_EQ(n.show(bus, "t", "b"), std::optional<std::string>("Invalid arguments"));
  // The capabilities were known, so the one added call is the refused notify itself.
  EXPECT_EQ(bus.calls.size(), before + 1);
  bus.refuse.reset();
  EXPECT_EQ(n.show(bus, "t", "b"), std::nullopt);
  // The refusal made the notifier drop what it knew, which costs a third question.
  EXPECT_EQ(bus.asked(), 3);

  // The server quits and none takes its place: one retry, then the text.
  bus.owner.clear();
  auto gone = n.show(bus, "t", "b");
  ASSERT_TRUE(gone.has_value());
  // The last call being a question shows that the retry stopped there, without another notify to a
  // server that is gone.
  EXPECT_EQ(bus.calls.back().what, "caps");
}

}  // namespace
}  // namespace orvelle
