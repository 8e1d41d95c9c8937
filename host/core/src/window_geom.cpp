/*
 * Keeps a window's position and size as a small JSON file and works out a placement that fits the
 * monitors. A file that cannot be read or parsed yields no geometry, and without one
 * plan_window_placement starts from the window's present state. The planning is done in 64-bit
 * numbers, and only its result is cut to the ranges X11 can carry.
 */
#include "orvelle/window_geom.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "fs_util.hpp"

namespace orvelle {

namespace {

using json = nlohmann::json;

// Stores the number only if it fits T. Unsigned values come first because is_number_integer is
// true for them as well, and reading a very large one as int64 would change it. For a 32-bit
// signed T, 2147483648 is refused; so is 800.0, which is stored as a float.
template <class T>
bool integer_in_range(const json& v, T& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  return false;  // fractions, texts, null, …
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Inclusive on every edge.
bool contains(const PixelRect& m, std::int64_t px, std::int64_t py) {
  return m.x <= px && px <= m.x + m.w && m.y <= py && py <= m.y + m.h;
}

constexpr std::int64_t kMaxPos = 32000;   // X11 coordinates are 16-bit signed
constexpr std::int64_t kMaxSize = 32767;  // and sizes 16-bit

}  // namespace

std::optional<WindowGeom> parse_window_geom(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the format allows only
  // white space around the value.
  if (text.empty() || !(is_json_space(text.front()) || text.front() == '{' || text.front() == '[')) {
    return std::nullopt;
  }
  bool duplicate = false;
  // A stack, so that a repeated key inside a nested object does not count. Without this check
  // {"x":1,"x":2} would parse quietly with just one of the two values.
  std::vector<std::set<std::string>> keys;  // per open object
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) keys.emplace_back();
    if (ev == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    // Only the outer object's keys count; an ignored member may hold anything.
    if (ev == json::parse_event_t::key && keys.size() == 1) {
      if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (doc.is_discarded() || duplicate) return std::nullopt;

  WindowGeom g;
  if (doc.is_array()) {
    // The array form is x, y, w, h in this order, with nothing more and nothing less.
    if (doc.size() != 4) return std::nullopt;
    if (!integer_in_range(doc[0], g.x) || !integer_in_range(doc[1], g.y) || !integer_in_range(doc[2], g.w) ||
        !integer_in_range(doc[3], g.h)) {
      return std::nullopt;
    }
    return g;
  }
  if (!doc.is_object()) return std::nullopt;
  auto x = doc.find("x"), y = doc.find("y"), w = doc.find("w"), h = doc.find("h");
  // All four members are needed; others are ignored.
  if (x == doc.end() || y == doc.end() || w == doc.end() || h == doc.end()) return std::nullopt;
  if (!integer_in_range(*x, g.x) || !integer_in_range(*y, g.y) || !integer_in_range(*w, g.w) ||
      !integer_in_range(*h, g.h)) {
    return std::nullopt;
  }
  return g;
}

std::string format_window_geom(const WindowGeom& g) {
  return "{\"x\":" + std::to_string(g.x) + ",\"y\":" + std::to_string(g.y) + ",\"w\":" + std::to_string(g.w) +
         ",\"h\":" + std::to_string(g.h) + "}";
}

std::string geom_file_name(std::string_view label) {
  if (label == "main") return "window-geom.json";
  return std::string(label) + "-geom.json";
}

std::optional<WindowGeom> read_window_geom(const std::filesystem::path& file) {
  Expected<std::string> bytes = detail::read_file_bytes(file);
  if (!bytes) return std::nullopt;
  return parse_window_geom(bytes.value());
}

Status write_window_geom(const std::filesystem::path& file, const WindowGeom& g) {
  return detail::replace_file(file, format_window_geom(g));
}

WindowPlacement plan_window_placement(const WindowNow& now, const std::optional<WindowGeom>& saved,
                                      const std::vector<PixelRect>& monitors, std::int64_t min_w,
                                      std::int64_t min_h) {
  // Frame widths are added to get the outer size, and a negative one counts as zero.
  const std::int64_t fw = std::max<std::int64_t>(0, now.frame.left) + std::max<std::int64_t>(0, now.frame.right);
  const std::int64_t fh = std::max<std::int64_t>(0, now.frame.top) + std::max<std::int64_t>(0, now.frame.bottom);
  std::int64_t x = now.x, y = now.y, w = now.w, h = now.h;

  if (saved) {
    w = std::max<std::int64_t>(saved->w, min_w);
    h = std::max<std::int64_t>(saved->h, min_h);
    // The saved position is taken only if the window's outer centre lies on a monitor, so a window
    // last seen on an unplugged screen keeps its present position but still gets its saved size.
    // With x 100, width 800 and fw 10 the centre is at 505.
    const std::int64_t cx = std::int64_t{saved->x} + (w + fw) / 2;
    const std::int64_t cy = std::int64_t{saved->y} + (h + fh) / 2;
    if (std::any_of(monitors.begin(), monitors.end(), [&](const PixelRect& m) { return contains(m, cx, cy); })) {
      x = saved->x;
      y = saved->y;
    }
  }

  if (!monitors.empty()) {
    std::int64_t ow = w + fw, oh = h + fh;
    const std::int64_t cx = x + ow / 2, cy = y + oh / 2;
    // The first monitor serves when none holds the centre. On an edge shared by two, the earlier
    // in the list wins.
    const PixelRect* mon = &monitors.front();
    for (const PixelRect& m : monitors) {
      if (contains(m, cx, cy)) {
        mon = &m;
        break;
      }
    }
    // The outer size stays 40 pixels below the monitor's, 1880 on a width of 1920, unless the
    // minimum size plus frame needs more.
    const std::int64_t lim_w = std::max(min_w + fw, std::max<std::int64_t>(0, mon->w - 40));
    const std::int64_t lim_h = std::max(min_h + fh, std::max<std::int64_t>(0, mon->h - 40));
    ow = std::min(ow, lim_w);
    oh = std::min(oh, lim_h);
    w = ow - fw;
    h = oh - fh;
    // The far edge is applied last. On a monitor from 0 to 1920, an outer width of 1000 at x 1500
    // moves to 920.
    x = std::min(std::max(x, mon->x), mon->x + mon->w - ow);
    y = std::min(std::max(y, mon->y), mon->y + mon->h - oh);
  }

  WindowPlacement p;
  p.w = std::clamp<std::int64_t>(w, 1, kMaxSize);
  p.h = std::clamp<std::int64_t>(h, 1, kMaxSize);
  p.x = std::clamp<std::int64_t>(x, -kMaxPos, kMaxPos);
  p.y = std::clamp<std::int64_t>(y, -kMaxPos, kMaxPos);
  // Compared after all limits, so a window already in place needs neither call.
  p.move = p.x != now.x || p.y != now.y;
  p.resize = p.w != now.w || p.h != now.h;
  return p;
}

}  // namespace orvelle
