// img_thumbs on images made here with libvips: sizes, formats, the upright
// turn, what may be read and written, and what a failure leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "orvelle/clipboard.hpp"
#include "orvelle/command_bodies.hpp"
#include "orvelle/dispatcher.hpp"
#include "orvelle/grants.hpp"
#include "test_support.hpp"
// the shared decode wrapper of the image commands
#include "../core/src/vips_util.hpp"

namespace orvelle {
namespace {

using testing::FakeHost;
using testing::TempDir;
using testing::write_text;

struct VipsOnce {
  VipsOnce() {
    if (VIPS_INIT("orvelle-tests")) std::abort();
  }
};
void vips_up() { static VipsOnce once; }

// An owned image.
struct Im {
  VipsImage* p = nullptr;
  Im() = default;
  explicit Im(VipsImage* v) : p(v) {}
  Im(Im&& o) noexcept : p(o.p) { o.p = nullptr; }
  Im& operator=(Im&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Im() {
    if (p) g_object_unref(p);
  }
};

void check(int rc) {
  if (rc) {
    ADD_FAILURE() << vips_error_buffer();
    vips_error_clear();
  }
}

// A noisy, photo-like w × h image with `bands` 8-bit bands.
Im noise(int w, int h, int bands) {
  vips_up();
  Im n, c;
  check(vips_gaussnoise(&n.p, w, h, "mean", 128.0, "sigma", 40.0, nullptr));
  check(vips_cast(n.p, &c.p, VIPS_FORMAT_UCHAR, nullptr));
  Im out = std::move(c);
  for (int b = 1; b < bands; ++b) {
    Im j;
    check(vips_bandjoin2(out.p, out.p, &j.p, nullptr));
    out = std::move(j);
  }
  if (bands > 1 && vips_image_get_bands(out.p) != bands) {
    Im e;
    check(vips_extract_band(out.p, &e.p, 0, "n", bands, nullptr));
    out = std::move(e);
  }
  Im t;
  check(vips_copy(out.p, &t.p, "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W,
                  nullptr));
  return t;
}

// A constant image of the given per-band values.
Im solid(int w, int h, std::vector<double> v, VipsBandFormat fmt, VipsInterpretation interp) {
  vips_up();
  Im black, lin, cast, tagged;
  check(vips_black(&black.p, w, h, "bands", static_cast<int>(v.size()), nullptr));
  std::vector<double> ones(v.size(), 1.0);
  check(vips_linear(black.p, &lin.p, ones.data(), v.data(), static_cast<int>(v.size()), nullptr));
  check(vips_cast(lin.p, &cast.p, fmt, nullptr));
  check(vips_copy(cast.p, &tagged.p, "interpretation", interp, nullptr));
  return tagged;
}

void save(const Im& im, const fs::path& p, const char* kind) {
  fs::create_directories(p.parent_path());
  std::string k = kind;
  int rc = -1;
  if (k == "jpg") rc = vips_jpegsave(im.p, p.c_str(), "Q", 90, nullptr);
  else if (k == "png") rc = vips_pngsave(im.p, p.c_str(), nullptr);
  else if (k == "webp") rc = vips_webpsave(im.p, p.c_str(), nullptr);
  else if (k == "tif") rc = vips_tiffsave(im.p, p.c_str(), nullptr);
  else if (k == "gif") rc = vips_gifsave(im.p, p.c_str(), nullptr);
  check(rc);
}

// A plain 24-bit BMP (libvips cannot write one).
void save_bmp(const fs::path& p, int w, int h, unsigned char r, unsigned char g, unsigned char b) {
  const int row = (w * 3 + 3) & ~3;
  const std::uint32_t data = static_cast<std::uint32_t>(row * h), size = 54 + data;
  std::string f(size, '\0');
  auto put32 = [&](int at, std::uint32_t v) { for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>((v >> (8 * i)) & 255); };
  auto put16 = [&](int at, std::uint16_t v) { f[at] = static_cast<char>(v & 255); f[at + 1] = static_cast<char>(v >> 8); };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(w));
  put32(22, static_cast<std::uint32_t>(h));
  put16(26, 1);
  put16(28, 24);
  put32(34, data);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int at = 54 + y * row + x * 3;
      f[at] = static_cast<char>(b);
      f[at + 1] = static_cast<char>(g);
      f[at + 2] = static_cast<char>(r);
    }
  }
  write_text(p, f);
}

std::uint32_t crc32(const std::string& s) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char ch : s) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

// A PNG whose header claims w × h RGBA (8-bit); the pixel data is a stub.
void save_png_header_only(const fs::path& p, std::uint32_t w, std::uint32_t h) {
  auto be32 = [](std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 255);
    return s;
  };
  auto chunk = [&](const std::string& type, const std::string& body) {
    return be32(static_cast<std::uint32_t>(body.size())) + type + body + be32(crc32(type + body));
  };
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string idat("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  write_text(p, std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", ""));
}

struct Pixel {
  std::vector<double> v;
};
Pixel pixel_of(const fs::path& file, int x, int y) {
  Im im(vips_image_new_from_file(file.c_str(), nullptr));
  double* vec = nullptr;
  int n = 0;
  Pixel px;
  if (im.p && vips_getpoint(im.p, &vec, &n, x, y, nullptr) == 0) {
    px.v.assign(vec, vec + n);
    g_free(vec);
  }
  return px;
}
std::pair<int, int> size_of(const fs::path& file) {
  Im im(vips_image_new_from_file(file.c_str(), nullptr));
  if (!im.p) return {0, 0};
  return {vips_image_get_width(im.p), vips_image_get_height(im.p)};
}

// Files under a folder whose name holds ".tmp".
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find(".tmp") != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

struct World {
  World() {
    data = host.default_data_dir();
    if (!grant_dir_body(host, GrantDirArgs{data.string(), true}).ok) std::abort();
    thumbs = data / "images" / "thumbs";
    fs::create_directories(thumbs);
    vips_up();
  }
  CommandResult run(const std::string& src, std::vector<ThumbJob> jobs) {
    return img_thumbs_body(host, ImgThumbsArgs{src, std::move(jobs)});
  }
  TempDir tmp;
  FakeHost host{tmp.path()};
  fs::path data, thumbs;
};

TEST(ImgThumbs, PhotoToTwoSizesInOneCall) {
  World w;
  const fs::path src = w.data / "images" / "photo.jpg";
  save(noise(4000, 3000, 3), src, "jpg");
  CommandResult r = w.run(src.string(), {{(w.thumbs / "a_512").string(), 512}, {(w.thumbs / "a_8").string(), 8}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["ok"], true);
  ASSERT_EQ(r.value["files"].size(), 2u);
  const json& a = r.value["files"][0];
  const json& b = r.value["files"][1];
  EXPECT_EQ(a["path"], (w.thumbs / "a_512.jpg").string());
  EXPECT_EQ(a["w"], 512);
  EXPECT_EQ(a["h"], 384);
  EXPECT_EQ(a["bytes"].get<std::uint64_t>(), fs::file_size(w.thumbs / "a_512.jpg"));
  EXPECT_EQ(b["path"], (w.thumbs / "a_8.jpg").string());
  EXPECT_EQ(b["w"], 16);
  EXPECT_EQ(b["h"], 12);
  EXPECT_EQ(b["bytes"].get<std::uint64_t>(), fs::file_size(w.thumbs / "a_8.jpg"));
  EXPECT_EQ(size_of(w.thumbs / "a_512.jpg"), std::make_pair(512, 384));
  EXPECT_EQ(size_of(w.thumbs / "a_8.jpg"), std::make_pair(16, 12));
  EXPECT_TRUE(temp_files(w.data).empty());
}

// Jobs given as [base, max] pairs, in the cache folder too.
TEST(ImgThumbs, ArrayJobsAndTheCacheFolder) {
  World w;
  const fs::path src = w.data / "images" / "p.png";
  save(noise(300, 200, 3), src, "png");
  fs::create_directories(w.data / "cache");
  CommandResult r = w.run(src.string(), {{(w.data / "cache" / "rt1_out").string(), 512}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["files"][0]["path"], (w.data / "cache" / "rt1_out.jpg").string());
  EXPECT_EQ(r.value["files"][0]["w"], 300);  // never enlarged
  EXPECT_EQ(r.value["files"][0]["h"], 200);
  EXPECT_EQ(size_of(w.data / "cache" / "rt1_out.jpg"), std::make_pair(300, 200));
}

struct FormatCase {
  const char* label;
  std::function<void(const fs::path&)> make;
  const char* file;
  const char* ext;  // of the thumbnail
  int max, w, h;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.label; }

class ImgThumbsFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ImgThumbsFormats, SizeAndKind) {
  const FormatCase& c = GetParam();
  World w;
  const fs::path src = w.data / "in" / c.file;
  c.make(src);
  CommandResult r = w.run(src.string(), {{(w.thumbs / "k_x").string(), static_cast<std::uint32_t>(c.max)}});
  ASSERT_TRUE(r.ok) << r.error;
  const fs::path out = w.thumbs / (std::string("k_x.") + c.ext);
  EXPECT_EQ(r.value["files"][0]["path"], out.string());
  EXPECT_EQ(r.value["files"][0]["w"], c.w);
  EXPECT_EQ(r.value["files"][0]["h"], c.h);
  EXPECT_EQ(size_of(out), std::make_pair(c.w, c.h));
  // 8-bit sRGB: three bands, or four with alpha.
  Im im(vips_image_new_from_file(out.c_str(), nullptr));
  ASSERT_TRUE(im.p);
  EXPECT_EQ(vips_image_get_format(im.p), VIPS_FORMAT_UCHAR);
  EXPECT_EQ(vips_image_get_bands(im.p), std::string(c.ext) == "png" ? 4 : 3);
}

const FormatCase kFormats[] = {
    {"RGBA PNG", [](const fs::path& p) { save(noise(800, 400, 4), p, "png"); }, "a.png", "png", 256, 256, 128},
    {"opaque RGB PNG", [](const fs::path& p) { save(noise(800, 400, 3), p, "png"); }, "a.PNG", "jpg", 256, 256, 128},
    {"16-bit RGBA PNG",
     [](const fs::path& p) {
       save(solid(600, 300, {60000, 30000, 1000, 65535}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16), p, "png");
     },
     "a16.png", "png", 300, 300, 150},
    {"16-bit grey PNG",
     [](const fs::path& p) { save(solid(600, 300, {40000}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_GREY16), p, "png"); },
     "g16.png", "jpg", 300, 300, 150},
    {"grey JPEG", [](const fs::path& p) { save(noise(1000, 500, 1), p, "jpg"); }, "g.jpeg", "jpg", 100, 100, 50},
    {"CMYK JPEG",
     [](const fs::path& p) {
       save(solid(640, 480, {0, 255, 255, 0}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_CMYK), p, "jpg");
     },
     "cmyk.jpg", "jpg", 320, 320, 240},
    {"WebP", [](const fs::path& p) { save(noise(1000, 1000, 3), p, "webp"); }, "a.webp", "jpg", 512, 512, 512},
    {"TIFF", [](const fs::path& p) { save(noise(900, 300, 3), p, "tif"); }, "a.tiff", "jpg", 300, 300, 100},
    // Half of the pixels transparent, so the file always carries transparency
    // (an opaque GIF may load with or without an alpha band).
    {"GIF", [](const fs::path& p) { save(noise(400, 200, 4), p, "gif"); }, "a.gif", "png", 200, 200, 100},
    {"BMP", [](const fs::path& p) { save_bmp(p, 64, 32, 200, 10, 10); }, "a.bmp", "jpg", 16, 16, 8},
    {"long strip", [](const fs::path& p) { save(noise(10000, 10, 3), p, "png"); }, "strip.png", "jpg", 256, 256, 1},
    {"max below 16 counts as 16", [](const fs::path& p) { save(noise(400, 300, 3), p, "jpg"); }, "s.jpg", "jpg", 3, 16, 12},
};
INSTANTIATE_TEST_SUITE_P(Kinds, ImgThumbsFormats, ::testing::ValuesIn(kFormats));

// Colours survive the conversions: a CMYK red is red, 16-bit samples keep
// their value, half-transparent stays half-transparent.
// Empty and truncated files of every kind are refused with a text; none may
// take the process down (an empty WebP once tripped an assertion inside the
// decoder, which aborts).
TEST(ImgThumbs, EmptyAndTinyFilesAreRefusedNeverFatal) {
  World w;
  for (const char* ext : {"png", "jpg", "jpeg", "webp", "gif", "bmp", "tif", "tiff"}) {
    for (const std::string& bytes : {std::string(), std::string("r"), std::string("RIFF"), std::string("\x89PNG")}) {
      const fs::path src = w.data / "in" / (std::string("t.") + ext);
      fs::create_directories(src.parent_path());
      {
        std::FILE* f = std::fopen(src.c_str(), "wb");
        ASSERT_TRUE(f);
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
      }
      CommandResult r = w.run(src.string(), {{(w.thumbs / "t").string(), 64}});
      EXPECT_FALSE(r.ok) << ext << " " << bytes.size();
      EXPECT_FALSE(r.error.empty());
    }
  }
}

TEST(ImgThumbs, ColoursSurviveConversion) {
  World w;
  const fs::path cmyk = w.data / "in" / "c.jpg";
  save(solid(64, 64, {0, 255, 255, 0}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_CMYK), cmyk, "jpg");
  ASSERT_TRUE(w.run(cmyk.string(), {{(w.thumbs / "c").string(), 32}}).ok);
  Pixel c = pixel_of(w.thumbs / "c.jpg", 16, 16);
  ASSERT_EQ(c.v.size(), 3u);
  EXPECT_GT(c.v[0], 180);
  EXPECT_LT(c.v[1], 90);
  EXPECT_LT(c.v[2], 90);

  const fs::path deep = w.data / "in" / "d.png";
  save(solid(64, 64, {65535, 32896, 0, 32896}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16), deep, "png");
  ASSERT_TRUE(w.run(deep.string(), {{(w.thumbs / "d").string(), 32}}).ok);
  Pixel d = pixel_of(w.thumbs / "d.png", 16, 16);
  ASSERT_EQ(d.v.size(), 4u);
  EXPECT_NEAR(d.v[0], 255, 1);
  EXPECT_NEAR(d.v[1], 128, 2);
  EXPECT_NEAR(d.v[3], 128, 2);
}

TEST(ImgThumbs, EmptyJobsStillDecode) {
  World w;
  const fs::path good = w.data / "in" / "a.png";
  save(noise(20, 20, 3), good, "png");
  CommandResult r = w.run(good.string(), {});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, json({{"ok", true}, {"files", json::array()}}));
  const fs::path bad = w.data / "in" / "b.png";
  write_text(bad, "not an image at all");
  CommandResult e = w.run(bad.string(), {});
  ASSERT_FALSE(e.ok);
  EXPECT_EQ(e.error.rfind("open: ", 0), 0u) << e.error;
}

// Sources that must not decode: each answers "open: …" and writes nothing.
TEST(ImgThumbs, SourcesThatDoNotOpen) {
  World w;
  const fs::path png = w.data / "in" / "real.png";
  save(noise(50, 50, 3), png, "png");
  const fs::path noext = w.data / "in" / "photo";
  fs::copy_file(png, noext);
  const fs::path wrong = w.data / "in" / "fake.jpg";
  fs::copy_file(png, wrong);
  const fs::path bmp_not = w.data / "in" / "fake.bmp";
  fs::copy_file(png, bmp_not);
  const fs::path svg = w.data / "in" / "x.svg";
  write_text(svg, "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>");
  const fs::path huge = w.data / "in" / "huge.png";
  save_png_header_only(huge, 20000, 20000);
  const fs::path missing = w.data / "in" / "missing.png";
  // A named pipe answers at once instead of waiting for a writer.
  const fs::path pipe = w.data / "in" / "pipe.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A source that is a link to a picture: the loaders are never led there.
  const fs::path linked = w.data / "in" / "linked.png";
  fs::create_symlink(png, linked);
  for (const fs::path& p : {noext, wrong, bmp_not, svg, huge, missing, w.data / "in", pipe}) {
    SCOPED_TRACE(p.string());
    CommandResult r = w.run(p.string(), {{(w.thumbs / "z").string(), 64}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("open: ", 0), 0u) << r.error;
    EXPECT_EQ(lossy_utf8(r.error), r.error);
    // the loader's text names the file, not the descriptor it was read by
    EXPECT_EQ(r.error.find("/proc/self/fd/"), std::string::npos) << r.error;
  }
  EXPECT_TRUE(w.run(linked.string(), {{(w.thumbs / "z").string(), 64}}).ok);
  fs::remove(w.thumbs / "z.jpg");
  EXPECT_TRUE(fs::is_empty(w.thumbs));
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file cut short decodes, left to the loader, with a black or grey
// remainder and no error. Each kind cut to 60 % of its bytes must fail
// (the whole file must not) with one job (the pixels stream straight into
// the saver) and with two (they are read into memory first), leave no file
// behind, and the clipboard's decoder must refuse the same bytes.
TEST(ImgThumbs, FilesCutShortAreErrorsNotHalfBlackThumbnails) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> make;
    const char* file;
  };
  const Case cases[] = {
      {"RGB PNG", [](const fs::path& p) { save(noise(600, 400, 3), p, "png"); }, "a.png"},
      {"RGBA PNG", [](const fs::path& p) { save(noise(600, 400, 4), p, "png"); }, "b.png"},
      {"JPEG", [](const fs::path& p) { save(noise(1200, 800, 3), p, "jpg"); }, "c.jpg"},
      {"WebP", [](const fs::path& p) { save(noise(600, 400, 3), p, "webp"); }, "d.webp"},
      {"GIF", [](const fs::path& p) { save(noise(600, 400, 4), p, "gif"); }, "e.gif"},
      {"TIFF", [](const fs::path& p) { save(noise(600, 400, 3), p, "tif"); }, "f.tif"},
      {"BMP", [](const fs::path& p) { save_bmp(p, 400, 300, 200, 10, 10); }, "g.bmp"},
  };
  const std::vector<std::vector<std::uint32_t>> shapes = {{64}, {128, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    World w;
    const fs::path whole = w.data / "in" / c.file;
    c.make(whole);
    const std::string bytes = bytes_of(whole);
    ASSERT_GT(bytes.size(), 200u);
    const fs::path cut = w.data / "in" / (std::string("cut_") + c.file);
    write_text(cut, bytes.substr(0, bytes.size() * 6 / 10));
    for (const auto& sizes : shapes) {
      SCOPED_TRACE(sizes.size());
      std::vector<ThumbJob> jobs;
      for (std::size_t i = 0; i < sizes.size(); ++i) jobs.push_back({(w.thumbs / ("t" + std::to_string(i))).string(), sizes[i]});
      CommandResult bad = w.run(cut.string(), jobs);
      ASSERT_FALSE(bad.ok) << "a cut-short file gave a thumbnail";
      EXPECT_TRUE(bad.error.rfind("open: ", 0) == 0 || bad.error.rfind("decode: ", 0) == 0) << bad.error;
      EXPECT_TRUE(fs::is_empty(w.thumbs)) << "something was left behind";

      CommandResult good = w.run(whole.string(), jobs);
      ASSERT_TRUE(good.ok) << good.error;
      EXPECT_EQ(good.value["files"].size(), sizes.size());
      fs::remove_all(w.thumbs);
      fs::create_directories(w.thumbs);
    }
    if (std::string(c.file).find(".bmp") != std::string::npos &&
        !vips_type_find("VipsOperation", "magickload_buffer")) {
      continue;
    }
    EXPECT_FALSE(decode_to_rgba(bytes.substr(0, bytes.size() * 6 / 10)).ok()) << "clipboard took a cut-short file";
    EXPECT_TRUE(decode_to_rgba(bytes).ok());
  }
}

// A tile that fails to decode while several workers of the library's thread
// pool run can make the pool stop under a worker that is taking its next
// tile: the library then aborts on an assertion (vips_worker_allocate:
// !pool->stop) and takes the whole program with it. It is rare (the fuzz
// run met it once in ~50,000 inputs), so the cure is checked where it acts:
// every image computed from a watched decoder asks for one worker, whatever
// the library's concurrency, and a copy in memory may use them all again.
TEST(ImgThumbs, DecodingRunsOnOneWorkerSoAFailedTileCannotAbortTheProgram) {
  World w;
  const int before = vips_concurrency_get();
  vips_concurrency_set(16);
  const fs::path whole = w.data / "in" / "a.png";
  save(noise(600, 400, 4), whole, "png");
  {
    Im loaded;
    check(vips_pngload(whole.c_str(), &loaded.p, "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    detail::DecodeWatch decode;
    auto watched = detail::watch(loaded.p, decode);
    ASSERT_TRUE(watched.ok());
    Im sized;
    check(vips_resize(watched.value().get(), &sized.p, 0.25, nullptr));
    EXPECT_EQ(vips_image_get_concurrency(watched.value().get(), 16), 1);
    EXPECT_EQ(vips_image_get_concurrency(sized.p, 16), 1) << "the mark goes down the pipeline";
  }

  // and the calls themselves: cut-short sources on many threads at once,
  // each answering its error, none ending the program
  const std::string bytes = bytes_of(whole);
  std::vector<fs::path> cuts;
  for (std::size_t keep : {std::size_t{71}, bytes.size() / 20, bytes.size() / 3, bytes.size() * 2 / 3}) {
    cuts.push_back(w.data / "in" / ("cut" + std::to_string(keep) + ".png"));
    write_text(cuts.back(), bytes.substr(0, keep));
  }
  std::vector<std::thread> threads;
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        const fs::path& src = cuts[(t + round) % cuts.size()];
        CommandResult r = w.run(src.string(), {{(w.thumbs / ("t" + std::to_string(t))).string(), 64},
                                                {(w.thumbs / ("s" + std::to_string(t))).string(), 16}});
        if (r.ok || !(r.error.rfind("open: ", 0) == 0 || r.error.rfind("decode: ", 0) == 0)) {
          failures[t] = src.filename().string() + ": " + (r.ok ? std::string("a thumbnail") : r.error);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  vips_concurrency_set(before);
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

TEST(ImgThumbs, SecondJobIntoAMissingFolderKeepsTheFirst) {
  World w;
  const fs::path src = w.data / "in" / "a.jpg";
  save(noise(1200, 900, 3), src, "jpg");
  // The cache folder does not exist yet: the path is well-formed, the write fails.
  CommandResult r = w.run(src.string(), {{(w.thumbs / "first").string(), 256}, {(w.data / "cache" / "second").string(), 128}});
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error.rfind("write: ", 0) == 0 || r.error.rfind("create: ", 0) == 0) << r.error;
  EXPECT_EQ(size_of(w.thumbs / "first.jpg"), std::make_pair(256, 192));
  EXPECT_TRUE(temp_files(w.data).empty());

  const fs::path rgba = w.data / "in" / "a.png";
  save(noise(300, 300, 4), rgba, "png");
  CommandResult p = w.run(rgba.string(), {{(w.thumbs / "p1").string(), 64}, {(w.data / "cache" / "p2").string(), 32}});
  ASSERT_FALSE(p.ok);
  EXPECT_EQ(p.error.rfind("write: ", 0), 0u) << p.error;
  EXPECT_TRUE(fs::exists(w.thumbs / "p1.png"));
}

// A picture the page was never given, and output bases outside the two
// thumbnail folders: refused before anything is decoded or written.
TEST(ImgThumbs, ReadsOnlyTheScopeWritesOnlyThumbnails) {
  World w;
  const fs::path secret = w.host.home() / "Pictures" / "private.jpg";
  save(noise(100, 100, 3), secret, "jpg");
  CommandResult r = w.run(secret.string(), {{(w.thumbs / "s").string(), 64}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("open: ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("不在允许的范围内"), std::string::npos) << r.error;
  EXPECT_TRUE(fs::is_empty(w.thumbs));

  const fs::path src = w.data / "in" / "a.jpg";
  save(noise(100, 100, 3), src, "jpg");
  fs::create_directories(w.thumbs / "sub");
  fs::create_directory_symlink(w.host.home(), w.thumbs / "link-home");
  const std::string bases[] = {
      (w.thumbs / ".." / ".." / "x").string(),
      w.thumbs.string() + "/../../x",
      (w.host.home() / "x").string(),
      (w.data / "x").string(),
      (w.data / "images" / "x").string(),
      (w.thumbs / "sub" / "x").string(),
      (w.thumbs / "link-home" / "x").string(),
      (w.thumbs / "..").string(),
      w.thumbs.string() + "/",
      "relative/thumbs/x",
      "",
      std::string("/tmp/a\0b", 8),
  };
  for (const std::string& base : bases) {
    SCOPED_TRACE(base);
    // The bad job is second: nothing may be written for the first either.
    CommandResult e = w.run(src.string(), {{(w.thumbs / "ok").string(), 64}, {base, 64}});
    ASSERT_FALSE(e.ok);
    EXPECT_EQ(e.error.rfind("write: ", 0), 0u) << e.error;
    EXPECT_FALSE(fs::exists(w.thumbs / "ok.jpg"));
    EXPECT_FALSE(fs::exists(w.data / "x.jpg"));
    EXPECT_FALSE(fs::exists(w.host.home() / "x.jpg"));
    EXPECT_FALSE(fs::exists(w.tmp.path() / "x.jpg"));
  }
}

TEST(ImgThumbs, NoDataDirectoryNoWrites) {
  TempDir tmp;
  FakeHost host{tmp.path()};
  const fs::path pic = tmp.path() / "picked" / "a.png";
  save(noise(40, 40, 3), pic, "png");
  ASSERT_TRUE(host.fs_scope().allow_file(pic));
  CommandResult r = img_thumbs_body(host, ImgThumbsArgs{pic.string(), {{(tmp.path() / "picked" / "t").string(), 16}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("write: ", 0), 0u) << r.error;
}

// An image stored sideways with "rotate 90" in its EXIF data comes out
// upright: sizes swap, and the stored bottom-left corner is the top-left.
TEST(ImgThumbs, ExifOrientationIsAppliedFirst) {
  World w;
  Im blue = solid(4000, 3000, {20, 40, 230}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB);
  Im red = solid(1000, 1000, {230, 20, 20}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB);
  Im both, tagged;
  check(vips_insert(blue.p, red.p, &both.p, 0, 2000, nullptr));
  check(vips_copy(both.p, &tagged.p, nullptr));
  vips_image_set_int(tagged.p, VIPS_META_ORIENTATION, 6);
  const fs::path src = w.data / "in" / "sideways.jpg";
  save(tagged, src, "jpg");
  {
    Im back(vips_image_new_from_file(src.c_str(), nullptr));
    ASSERT_TRUE(back.p);
    ASSERT_EQ(vips_image_get_orientation(back.p), 6);
  }
  CommandResult r = w.run(src.string(), {{(w.thumbs / "up").string(), 512}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["files"][0]["w"], 384);
  EXPECT_EQ(r.value["files"][0]["h"], 512);
  EXPECT_EQ(size_of(w.thumbs / "up.jpg"), std::make_pair(384, 512));
  Pixel tl = pixel_of(w.thumbs / "up.jpg", 10, 10);
  ASSERT_EQ(tl.v.size(), 3u);
  EXPECT_GT(tl.v[0], 180);
  EXPECT_LT(tl.v[2], 80);
  Pixel br = pixel_of(w.thumbs / "up.jpg", 370, 500);
  EXPECT_GT(br.v[2], 180);
  // The thumbnail carries no orientation of its own to be applied again.
  Im out(vips_image_new_from_file((w.thumbs / "up.jpg").c_str(), nullptr));
  EXPECT_LE(vips_image_get_orientation(out.p), 1);
}

// The same for the lossless formats, which are read in one sequential pass
// and turned only once shrunk (a turn of the whole decoded picture needs
// random access, which for a big PNG, TIFF or WebP meant a temporary file and
// minutes): two sizes in one call, both upright, colours where they belong.
TEST(ImgThumbs, TurnedLosslessPicturesComeOutUpright) {
  World w;
  for (const char* kind : {"png", "webp", "tif"}) {
    SCOPED_TRACE(kind);
    Im blue = solid(3000, 2000, {20, 40, 230}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB);
    Im red = solid(1000, 1000, {230, 20, 20}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB);
    Im both, tagged;
    check(vips_insert(blue.p, red.p, &both.p, 0, 1000, nullptr));
    check(vips_copy(both.p, &tagged.p, nullptr));
    vips_image_set_int(tagged.p, VIPS_META_ORIENTATION, 6);
    if (std::string(kind) == "png") {
      // The PNG saver writes an EXIF block only from "exif-data": take the
      // one the JPEG saver makes for this orientation.
      Im small = solid(8, 8, {0, 0, 0}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), small_tagged;
      check(vips_copy(small.p, &small_tagged.p, nullptr));
      vips_image_set_int(small_tagged.p, VIPS_META_ORIENTATION, 6);
      const fs::path exif_src = w.data / "in" / "exif.jpg";
      save(small_tagged, exif_src, "jpg");
      Im exif(vips_image_new_from_file(exif_src.c_str(), nullptr));
      const void* data = nullptr;
      size_t len = 0;
      ASSERT_TRUE(exif.p);
      ASSERT_EQ(vips_image_get_blob(exif.p, VIPS_META_EXIF_NAME, &data, &len), 0);
      vips_image_set_blob_copy(tagged.p, VIPS_META_EXIF_NAME, data, len);
    }
    const fs::path src = w.data / "in" / (std::string("sideways.") + kind);
    save(tagged, src, kind);
    {
      Im back(vips_image_new_from_file(src.c_str(), nullptr));
      ASSERT_TRUE(back.p);
      ASSERT_EQ(vips_image_get_orientation(back.p), 6);
    }
    const std::string stem = std::string("up_") + kind;
    CommandResult r = w.run(src.string(), {{(w.thumbs / (stem + "_512")).string(), 512}, {(w.thumbs / (stem + "_64")).string(), 64}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["files"][0]["w"], 341);
    EXPECT_EQ(r.value["files"][0]["h"], 512);
    EXPECT_EQ(r.value["files"][1]["w"], 43);
    EXPECT_EQ(r.value["files"][1]["h"], 64);
    for (const auto& f : r.value["files"]) {
      const fs::path out = f["path"].get<std::string>();
      const int fw = f["w"], fh = f["h"];
      EXPECT_EQ(size_of(out), std::make_pair(fw, fh));
      // stored bottom-left (red) is now the top-left, stored top-right (blue) the bottom-right
      Pixel tl = pixel_of(out, 2, 2), br = pixel_of(out, fw - 3, fh - 3);
      ASSERT_GE(tl.v.size(), 3u);
      EXPECT_GT(tl.v[0], 180);
      EXPECT_LT(tl.v[2], 80);
      EXPECT_GT(br.v[2], 180);
      EXPECT_LT(br.v[0], 80);
      Im im(vips_image_new_from_file(out.c_str(), nullptr));
      EXPECT_LE(vips_image_get_orientation(im.p), 1);
    }
  }
  EXPECT_EQ(temp_files(w.thumbs), std::vector<std::string>{});
}

// Through the command channel: a task on the blocking pool, one answer.
TEST(ImgThumbs, RunsOnTheBlockingPool) {
  World w;
  const fs::path src = w.data / "in" / "a.png";
  save(noise(300, 100, 4), src, "png");
  testing::QueueExecutor exec;
  Dispatcher d(w.host, exec);
  testing::Answers answers;
  d.handle("img_thumbs", json{{"src", src.string()}, {"jobs", json::array({json::array({(w.thumbs / "q").string(), 150})})}},
           answers.responder());
  ASSERT_EQ(exec.tasks.size(), 1u);
  EXPECT_TRUE(exec.tasks.front().second);
  exec.run_all();
  ASSERT_EQ(answers.results.size(), 1u);
  ASSERT_TRUE(answers.results[0].ok) << answers.results[0].error;
  EXPECT_EQ(answers.results[0].value["files"][0]["path"], (w.thumbs / "q.png").string());
  EXPECT_EQ(answers.results[0].value["files"][0]["h"], 50);
}

// Two calls for different bases at once (the pool runs several).
TEST(ImgThumbs, CallsRunSideBySide) {
  World w;
  const fs::path src = w.data / "in" / "a.jpg";
  save(noise(2000, 1500, 3), src, "jpg");
  std::vector<std::thread> threads;
  std::vector<CommandResult> results(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      results[i] = w.run(src.string(), {{(w.thumbs / ("t" + std::to_string(i))).string(), 256}});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i].ok) << results[i].error;
    EXPECT_EQ(size_of(w.thumbs / ("t" + std::to_string(i) + ".jpg")), std::make_pair(256, 192));
  }
}

}  // namespace
}  // namespace orvelle
