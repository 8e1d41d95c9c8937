// Live web pages over the page (child views of the main window) and the
// browser window: naming, the numbers the page sends, the log, and the
// command bodies, written against WebviewPort, which the shell implements
// on its web-view widgets. No GUI types.
//
// These pages come from anywhere: nothing of the application reaches them
// (the shell gives them their own profile and no page API), and the log
// never holds more of an address than its origin.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/command.hpp"
#include "orvelle/command_args.hpp"
#include "orvelle/command_bodies.hpp"
#include "orvelle/expected.hpp"

namespace orvelle {

// ---------------------------------------------------------------- naming

// The ASCII letters, digits, "_" and "-" of `id`, in order, at most `max`.
std::string webview_label_filter(std::string_view id, std::size_t max = 40);

// The label of a child view: "cwv-" + id for a non-empty id of at most 40
// such characters; otherwise "cwv-" + at most 31 filtered characters + "-" +
// 8 hex digits of a hash of the whole id, so that different ids never share
// a label by dropping or cutting characters ("a b" and "ab").
std::string cwv_label(std::string_view id);

// ---------------------------------------------------------------- numbers

// Widget rectangle in logical pixels of the main window's client area.
struct ViewRect {
  int x = 0, y = 0, w = 2, h = 2;
  bool operator==(const ViewRect&) const = default;
};

inline constexpr int kParkedPos = -20000;
inline constexpr double kPosLimit = 32000;   // window systems keep 16-bit coordinates
inline constexpr double kMinSide = 2, kMaxSide = 16384;
inline constexpr double kMinZoom = 0.25, kMaxZoom = 5;  // the engine ignores others

int clamp_position(double v);  // rounded, within ±32,000 (not finite: 0)
int clamp_side(double v);      // rounded, within 2..16,384 (not finite or below: 2)
double clamp_zoom(double z);   // within 0.25..5 (not finite: 1)

// Position (x + ox, y + oy) or parked, size max(w, 2); every value clamped.
ViewRect view_rect(double x, double y, double w, double h, double ox, double oy, bool visible = true);

// ---------------------------------------------------------------- log

// "None", or "Some(" + the number in its shortest exact form with at least
// one decimal + ")", e.g. Some(1.0), Some(0.25).
std::string format_zoom(std::optional<double> zoom);
// The plain number in the same form (1.0, 0.25).
std::string format_number(double v);
// Rounded, no decimals ("-3", "300").
std::string format_rounded(double v);

// Appends "[" + ms + "] " + message + "\n" to `_cwv.log` in `config_dir`
// (mode 0600). A file over 262,144 bytes is first cut to its last 32,768
// bytes (from the first whole line in them). Every failure is ignored.
void cwv_log(const std::filesystem::path& config_dir, std::string_view message);
void cwv_log_at(const std::filesystem::path& config_dir, std::string_view message, std::int64_t now_ms);

inline constexpr std::uintmax_t kCwvLogLimit = 262144;
inline constexpr std::uintmax_t kCwvLogKeep = 32768;

// ---------------------------------------------------------------- port

enum class ViewAction { Back, Forward, Reload, Stop, Close };

struct EnsureOutcome {
  enum Kind { Created, Existed, NoMainWindow, Failed } kind = Failed;
  std::string error;  // Failed: the window system's text
};

struct ViewMetrics {
  double width = 0, height = 0;  // inner size in physical pixels
  double scale = 1;
};

// What the bodies need of the window system. Called from worker threads;
// the shell carries every call to the event-loop thread and answers there,
// so that each call is one step that no other command splits.
class WebviewPort {
 public:
  virtual ~WebviewPort() = default;

  // Existing view for `id`: place it (and zoom it when given), answer
  // Existed without loading anything. Otherwise make one that loads `url`
  // at `rect` (and `zoom`), answer Created.
  virtual EnsureOutcome ensure(const std::string& id, const std::string& label, const std::string& url,
                               ViewRect rect, std::optional<double> zoom) = 0;
  // false: no view for `id`.
  virtual bool place(const std::string& id, ViewRect rect, std::optional<double> zoom) = 0;
  // Nothing: no view; else its address ("" when unreadable).
  virtual std::optional<std::string> view_url(const std::string& id) = 0;
  virtual bool navigate(const std::string& id, const std::string& url) = 0;
  virtual bool act(const std::string& id, ViewAction action) = 0;
  // Closes every child view; answers how many were closed.
  virtual int close_all() = 0;
  // Nothing: no main window.
  virtual std::optional<ViewMetrics> metrics() = 0;

  // The browser window (label "browser").
  virtual Status open_browser(const std::string& url, const std::string& title) = 0;
  // false: no browser window.
  virtual bool browser_act(ViewAction action) = 0;
  virtual std::optional<std::string> browser_url() = 0;
};

// Fills the web-view and browser-window members of `bodies` with bodies over
// `port`; the log goes to the host's configuration folder.
void add_webview_bodies(CommandBodies& bodies, WebviewPort& port);

// The process-wide counter that thins out the bounds lines of the log.
std::uint64_t bounds_log_next();

// ---------------------------------------------------------------- browser window

struct BrowserTarget {
  std::string url;    // normalised
  std::string title;  // the host, or "浏览器"
};

// Parses (no scheme added: "网址格式不合法"), http or https only
// ("只允许 http/https").
Expected<BrowserTarget> browser_target(std::string_view text);

// The browser window's idle close, checked once a minute: a window found
// without focus is closed 30 minutes after the first check that saw it so,
// unless a check in between finds it focused. Counting from that first check
// (not from the last focused one) closes it 30 to 31 minutes after it lost
// focus or appeared without it, never earlier.
class BrowserIdleRule {
 public:
  static constexpr std::int64_t kIdleMs = 30 * 60 * 1000;
  static constexpr std::int64_t kCheckMs = 60 * 1000;

  // One check: answers true when the window is to be closed now.
  bool check(std::int64_t now_ms, bool window_exists, bool focused);

 private:
  std::optional<std::int64_t> idle_since_;
};

}  // namespace orvelle
