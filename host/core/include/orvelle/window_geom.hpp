// Remembered window geometry: the file format, its reader and writer, and
// the placement rule that puts a window back on a monitor. Everything here is
// in physical pixels; the shell converts to and from its own units.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/expected.hpp"

namespace orvelle {

// Outer (frame) position and inner (client) size of a window.
struct WindowGeom {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const WindowGeom&, const WindowGeom&) = default;
};

// Exactly one JSON value with white space around it: an object holding x, y,
// w and h once each (other keys ignored), or an array of those four integers.
// Anything else (a fraction, a value out of range, a comment, a second value,
// a key given twice) is no geometry.
std::optional<WindowGeom> parse_window_geom(std::string_view text);

// {"x":120,"y":80,"w":1440,"h":900}: compact, keys in this order, no line end.
std::string format_window_geom(const WindowGeom& g);

// "window-geom.json" for the main window, label + "-geom.json" for others.
std::string geom_file_name(std::string_view label);

// Reads and parses a geometry file; nothing when it is missing or damaged.
std::optional<WindowGeom> read_window_geom(const std::filesystem::path& file);

// Writes through a temporary file and a rename, so that a crash or a full
// disk never leaves a half-written file behind.
Status write_window_geom(const std::filesystem::path& file, const WindowGeom& g);

struct PixelRect {
  std::int64_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// What the window manager adds around the inner area (all 0 without one).
struct FrameExtents {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};

// Where a window should go: frame position and inner size.
struct WindowPlacement {
  std::int64_t x = 0, y = 0;  // outer (frame) position
  std::int64_t w = 0, h = 0;  // inner size
  bool move = false;          // position differs from the current one
  bool resize = false;        // size differs from the current one
};

// The window as it is now: frame position, inner size and frame.
struct WindowNow {
  std::int64_t x = 0, y = 0;
  std::int64_t w = 0, h = 0;
  FrameExtents frame;
};

// Restores a saved geometry (when given) and fits the result onto one
// monitor, computed in one go so that the window is changed once:
// - the saved inner size, at least min_w × min_h, is taken; the saved
//   position only when the centre of the window placed there lies on a
//   monitor (edges included);
// - the monitor holding the window's centre (else the first) then bounds the
//   whole frame: the outer size is cut to the monitor less 40 pixels (never
//   below the minimum inner size plus the frame) and the frame is moved
//   inside the monitor, left and top first.
// Fitting only ever shrinks. Results stay within what X11 can carry (16-bit
// positions and sizes), also with no monitor to fit onto. Monitors are
// whole monitors in the shell's order; none leaves the fitting out.
WindowPlacement plan_window_placement(const WindowNow& now, const std::optional<WindowGeom>& saved,
                                      const std::vector<PixelRect>& monitors, std::int64_t min_w,
                                      std::int64_t min_h);

}  // namespace orvelle
