/*
 * Checks how a window's position and size are kept as JSON text and then turned into a placement
 * on the current monitors. The first tests drive the parser with text alone, then a round trip
 * through a real directory covers writing, replacing and reading. The last tests feed the planner
 * plain values for the window, the saved geometry and the monitors, so no display is needed. The
 * link between the halves is WindowGeom: the parser accepts any in-range numbers, even absurd
 * sizes, and the planner has to bound them.
 */
#include "orvelle/window_geom.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace orvelle {
namespace {

using testing::TempDir;

// Two shapes are accepted: an object with its keys in any order, or an array of four read as x, y,
// w, h. Unknown keys are skipped, even when their nested value repeats a key. Position is signed
// 32-bit and size unsigned 32-bit, so both limits must survive unchanged.
TEST(WindowGeomFile, AcceptedForms) {
  struct Case {
    const char* text;
    WindowGeom want;
  } cases[] = {
      {R"({"x":120,"y":80,"w":1440,"h":900})", {120, 80, 1440, 900}},
      {"[100, 50, 1400, 900]", {100, 50, 1400, 900}},
      {" \t\r\n{\"h\":900,\"w\":1400,\"y\":-50,\"x\":-100,\"other\":{\"a\":1,\"a\":2}} \n", {-100, -50, 1400, 900}},
      {R"({"x":-2147483648,"y":2147483647,"w":4294967295,"h":0})", {INT32_MIN, INT32_MAX, UINT32_MAX, 0}},
      {R"({"x":0,"y":0,"w":4000000000,"h":4000000000})", {0, 0, 4000000000u, 4000000000u}},
  };
  for (const Case& c : cases) {
    auto g = parse_window_geom(c.text);
    // Stops the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(g.has_value()) << c.text;
    EXPECT_EQ(*g, c.want) << c.text;
  }
}

// Parsing is all or nothing. Numbers must be plain integers, so 1400.0 and 1e2 fail despite being
// whole, and 2147483648 and 4294967296 are each one past their field's limit. A repeated geometry
// key, a byte order mark, a trailing comment or a form feed, which is not JSON whitespace, also
// refuses the text.
TEST(WindowGeomFile, RefusedForms) {
  const char* bad[] = {
      R"({"x":1,"y":2,"w":1400,"h":900}//x)",
      R"({"x":1,"y":2,"w":1400,"h":900} {"x":1,"y":2,"w":1400,"h":900})",
      R"({"x":1,"x":5,"y":2,"w":1400,"h":900})",
      R"({"x":1,"y":2,"w":1400.0,"h":900})",
      R"({"x":1,"y":2,"w":1400})",
      R"({"x":1,"y":2,"w":-1,"h":900})",
      R"({"x":2147483648,"y":2,"w":1400,"h":900})",
      R"({"x":1,"y":2,"w":4294967296,"h":900})",
      R"({"x":"1","y":2,"w":1400,"h":900})",
      R"({"x":1e2,"y":2,"w":1400,"h":900})",
      "[1, 2, 3]",
      "[1, 2, 3, 4, 5]",
      "\xEF\xBB\xBF{\"x\":1,\"y\":2,\"w\":1400,\"h\":900}",
      "",
      "null",
      "{\"x\":1,\"y\":2,\"w\":1400,\"h\":900}\x0c",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_window_geom(text).has_value()) << text;
}

TEST(WindowGeomFile, WrittenCompactAndReplacedWhole) {
  TempDir dir;
  // The test does not create cfg, so the first write has to.
  const auto file = dir.path() / "cfg" / geom_file_name("main");
  EXPECT_EQ(file.filename(), "window-geom.json");
  EXPECT_EQ(geom_file_name("browser"), "browser-geom.json");
  ASSERT_TRUE(write_window_geom(file, {-8, 30, 1440, 900}).ok());
  EXPECT_EQ(testing::read_text(file), R"({"x":-8,"y":30,"w":1440,"h":900})");
  // A damaged file is replaced as a whole, never patched in place.
  testing::write_text(file, std::string(5000, 'z'));
  // The new text is far shorter than the 5000 bytes it replaces, so overwriting without truncation
  // would leave a tail of z characters.
  ASSERT_TRUE(write_window_geom(file, {1, 2, 1024, 640}).ok());
  EXPECT_EQ(testing::read_text(file), R"({"x":1,"y":2,"w":1024,"h":640})");
  EXPECT_EQ(read_window_geom(file), (WindowGeom{1, 2, 1024, 640}));
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file left behind";
  EXPECT_FALSE(read_window_geom(dir.path() / "missing.json").has_value());
}

const std::vector<PixelRect> kOneMonitor = {{0, 0, 1920, 1080}};
const FrameExtents kOpenbox{1, 25, 1, 5};  // a title bar and thin borders

WindowNow centred(FrameExtents frame = {}) {
  WindowNow n;
  n.w = 1440;
  n.h = 900;
  n.frame = frame;
  // Position is the frame's outer corner while w and h exclude the frame, so borders are
  // subtracted before halving: 240,90 without a frame, 239,75 with kOpenbox.
  n.x = (1920 - 1440 - frame.left - frame.right) / 2;
  n.y = (1080 - 900 - frame.top - frame.bottom) / 2;
  return n;
}

// An oversized window is cut to 1880x1040 including its frame, then shifted until it fits, hence
// 1920 - 1880 = 40. The overhanging case ends at x = 1920 - 1400 - 2 = 518 and y = 1080 - 900 - 30
// = 150.
TEST(WindowPlacementPlan, RestoreAndFit) {
  struct Case {
    const char* what;
    WindowNow now;
    std::optional<WindowGeom> saved;
    std::vector<PixelRect> monitors;
    WindowPlacement want;  // x, y, w, h
  } cases[] = {
      {"no file, fits already: nothing changes", centred(), std::nullopt, kOneMonitor, {240, 90, 1440, 900}},
      {"saved position and size", centred(kOpenbox), WindowGeom{100, 50, 1400, 900}, kOneMonitor, {100, 50, 1400, 900}},
      {"too narrow: the minimum", centred(), WindowGeom{100, 50, 800, 300}, kOneMonitor, {100, 50, 1024, 640}},
      {"too big, no frame: monitor less 40 at (40,40)", centred(), WindowGeom{100, 80, 3000, 2000}, kOneMonitor,
       {40, 40, 1880, 1040}},
      {"too big with a frame: the whole frame is 1880x1040", centred(kOpenbox), WindowGeom{100, 80, 3000, 2000},
       kOneMonitor, {40, 40, 1878, 1010}},
      {"4e9 saved: same as any too big size", centred(kOpenbox), WindowGeom{100, 80, 4000000000u, 4000000000u},
       kOneMonitor, {40, 40, 1878, 1010}},
      {"centre off every monitor: size kept, position not", centred(), WindowGeom{5000, 50, 1400, 900}, kOneMonitor,
       {240, 90, 1400, 900}},
      {"second monitor", centred(), WindowGeom{2100, 60, 1400, 900}, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}},
       {2100, 60, 1400, 900}},
      {"overhanging the right edge: moved in", centred(kOpenbox), WindowGeom{1000, 500, 1400, 900}, kOneMonitor,
       {518, 150, 1400, 900}},
      {"no monitor: the saved size, bounded", centred(), WindowGeom{100, 80, 4000000000u, 50000}, {},
       {240, 90, 32767, 32767}},
  };
  for (const Case& c : cases) {
    WindowPlacement p = plan_window_placement(c.now, c.saved, c.monitors, 1024, 640);
    EXPECT_EQ((PixelRect{p.x, p.y, p.w, p.h}), (PixelRect{c.want.x, c.want.y, c.want.w, c.want.h})) << c.what;
    // The flags must be set exactly when the plan differs from the current window.
    EXPECT_EQ(p.move, p.x != c.now.x || p.y != c.now.y) << c.what;
    EXPECT_EQ(p.resize, p.w != c.now.w || p.h != c.now.h) << c.what;
    if (!c.monitors.empty()) {
      // The frame lies wholly on one monitor.
      const FrameExtents& f = c.now.frame;
      const PixelRect outer{p.x, p.y, p.w + f.left + f.right, p.h + f.top + f.bottom};
      bool inside = false;
      for (const PixelRect& m : c.monitors) {
        // One monitor must contain the entire frame; straddling two does not count.
        inside = inside || (outer.x >= m.x && outer.y >= m.y && outer.x + outer.w <= m.x + m.w &&
                            outer.y + outer.h <= m.y + m.h);
      }
      EXPECT_TRUE(inside) << c.what;
    }
  }
}

TEST(WindowPlacementPlan, FittingNeverGrows) {
  WindowNow small;
  small.x = 10;
  small.y = 10;
  small.w = 1100;
  small.h = 700;
  WindowPlacement p = plan_window_placement(small, std::nullopt, {{0, 0, 1280, 720}}, 1024, 640);
  // Height drops to 720 - 40 = 680, while 1100 is already within 1240 and stays. The corner stays
  // too, since 10 + 680 is still on the monitor.
  EXPECT_EQ((PixelRect{p.x, p.y, p.w, p.h}), (PixelRect{10, 10, 1100, 680}));
  EXPECT_FALSE(p.move);
  EXPECT_TRUE(p.resize);
}

}  // namespace
}  // namespace orvelle
