// Child views and the browser window: naming, clamping, the log and the
// command bodies over WebviewPort.
#include "orvelle/webviews.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "orvelle/host_api.hpp"
#include "orvelle/web_url.hpp"
#include "text_cat.hpp"

namespace orvelle {

// ---------------------------------------------------------------- naming

namespace {

using detail::cat;

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// FNV-1a, 32 bits: stable across runs and builds.
std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// The limit counts kept characters only; dropped ones do not use it up.
std::string webview_label_filter(std::string_view id, std::size_t max) {
  std::string out;
  for (char c : id) {
    if (out.size() >= max) break;
    if (label_char(c)) out += c;
  }
  return out;
}

// Ids of 1 to 40 label characters are used as they are. Others are filtered to 31 characters and
// get a dash and eight hex digits, so the part after "cwv-" stays within 40 too. The hash covers
// the unfiltered id: "a.b" and "ab" both filter to "ab", but only the first carries a hash, so
// their labels differ. An empty id gives "cwv--811c9dc5".
std::string cwv_label(std::string_view id) {
  bool plain = !id.empty() && id.size() <= 40;
  for (char c : id) plain = plain && label_char(c);
  if (plain) return cat("cwv-", id);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", fnv1a(id));
  return cat("cwv-", webview_label_filter(id, 31), "-", hex);
}

// ---------------------------------------------------------------- numbers

int clamp_position(double v) {
  // NaN passes through std::clamp unchanged and has no meaningful integer value, so it must be
  // caught before lround.
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::lround(std::clamp(v, -kPosLimit, kPosLimit)));
}

int clamp_side(double v) {
  // Positive infinity takes the largest side; NaN and negative infinity both fail the comparison
  // and take the smallest.
  if (!std::isfinite(v)) return v > 0 ? static_cast<int>(kMaxSide) : static_cast<int>(kMinSide);
  return static_cast<int>(std::lround(std::clamp(v, kMinSide, kMaxSide)));
}

double clamp_zoom(double z) {
  // A zoom that is no usable number means no scaling.
  if (!std::isfinite(z)) return 1;
  return std::clamp(z, kMinZoom, kMaxZoom);
}

// A hidden view is moved to the parking position instead of being shrunk: its offsets are ignored,
// but its size is still worked out as if it were visible.
ViewRect view_rect(double x, double y, double w, double h, double ox, double oy, bool visible) {
  ViewRect r;
  if (visible) {
    r.x = clamp_position(x + ox);
    r.y = clamp_position(y + oy);
  } else {
    r.x = r.y = kParkedPos;
  }
  r.w = clamp_side(w);
  r.h = clamp_side(h);
  return r;
}

// ---------------------------------------------------------------- log

std::string format_number(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  char buf[64];
  // Gives the shortest text that reads back as the same double. A whole number such as 2 comes out
  // as "2" and gets ".0" below, while "1e+20" is left alone because of its exponent.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string format_zoom(std::optional<double> zoom) {
  return zoom ? cat("Some(", format_number(*zoom), ")") : std::string("None");
}

// std::round takes halves away from zero, so 2.5 prints as "3", where "%.0f" alone would give "2".
// The buffer has room for the largest double, which needs 309 digits. A value such as -0.4 rounds
// to "-0" and is shown as "0".
std::string format_rounded(double v) {
  if (!std::isfinite(v)) return format_number(v);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::round(v));
  std::string s(buf);
  return s == "-0" ? "0" : s;
}

namespace {

// Held over both the trimming and the append, so no thread of this process adds a line to a file
// that another is replacing.
std::mutex g_log_mutex;

// Keeps the newest part of an overlong log, from its first whole line on.
void cut_log(const std::filesystem::path& file, std::uintmax_t size) {
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  // The size must be at least kCwvLogKeep, or the unsigned subtraction for the offset below wraps
  // around.
  std::string tail(kCwvLogKeep, '\0');
  const ssize_t got = ::pread(in, tail.data(), tail.size(), static_cast<off_t>(size - kCwvLogKeep));
  ::close(in);
  if (got <= 0) return;
  tail.resize(static_cast<std::size_t>(got));
  // The cut usually lands inside a line, so everything up to the first newline goes. If that
  // newline is the last byte, the text stays, as nothing would be left otherwise.
  if (const auto nl = tail.find('\n'); nl != std::string::npos && nl + 1 < tail.size()) tail.erase(0, nl + 1);
  // The kept part goes to a second file that is renamed over the log only after a full write and a
  // good close; on a failure the old log stays as it was.
  const std::filesystem::path tmp = cat(file.string(), ".tmp");
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  bool ok = ::write(out, tail.data(), tail.size()) == static_cast<ssize_t>(tail.size());
  ok = ::close(out) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

// Adds one line to the log, or does nothing when there is no directory or the file cannot be
// opened. Callers are not told, so a command's answer does not depend on its log line.
void cwv_log_at(const std::filesystem::path& config_dir, std::string_view message, std::int64_t now_ms) {
  if (config_dir.empty()) return;
  std::lock_guard lock(g_log_mutex);
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  const std::filesystem::path file = config_dir / "_cwv.log";
  struct stat st {};
  // The size is tested before the append, so the file may pass the limit by the last line written
  // and is cut at the next call.
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kCwvLogLimit) {
    cut_log(file, static_cast<std::uintmax_t>(st.st_size));
  }
  // Opened only after the trimming: the rename puts a new file under this name, and a descriptor
  // taken earlier would still write to the old one.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // an older file may have been readable by others
  // Built whole first, so that the line goes out in a single write.
  const std::string line = cat("[", std::to_string(now_ms < 0 ? 0 : now_ms), "] ", message, "\n");
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void cwv_log(const std::filesystem::path& config_dir, std::string_view message) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  cwv_log_at(config_dir, message, static_cast<std::int64_t>(now));
}

namespace {
std::atomic<std::uint64_t> g_bounds_counter{0};
}

// One counter serves all views. Relaxed order is enough, since callers need only distinct numbers
// and no other data is published through it.
std::uint64_t bounds_log_next() { return g_bounds_counter.fetch_add(1, std::memory_order_relaxed); }

// ---------------------------------------------------------------- bodies

namespace {

std::string rect_text(double x, double y, double w, double h) {
  return cat("(", format_rounded(x), ",", format_rounded(y), " ", format_rounded(w), "x", format_rounded(h), ")");
}

std::string off_text(double ox, double oy) { return cat("(", format_rounded(ox), ",", format_rounded(oy), ")"); }

constexpr const char* kNoView = "该节点还没有浏览器";
constexpr const char* kNoMain = "主窗口不存在";

// Child views accept "stop"; the browser window passes false and so treats it as an unknown
// action.
std::optional<ViewAction> view_action(std::string_view a, bool with_stop) {
  if (a == "back") return ViewAction::Back;
  if (a == "forward") return ViewAction::Forward;
  if (a == "reload") return ViewAction::Reload;
  if (a == "stop" && with_stop) return ViewAction::Stop;
  if (a == "close") return ViewAction::Close;
  return std::nullopt;
}

// The url is an empty string when there is no view, so "open" is what tells the two states apart.
json state_json(const std::optional<std::string>& url) {
  return json{{"open", url.has_value()}, {"url", url.value_or("")}};
}

}  // namespace

// Each body captures the port's address, not the port itself, so the port must outlive the bodies
// stored in b.
void add_webview_bodies(CommandBodies& b, WebviewPort& port) {
  WebviewPort* p = &port;

  b.canvas_webview_state = [p](HostApi&, const WebviewIdArgs& a) {
    return CommandResult::success(state_json(p->view_url(a.id)));
  };

  b.canvas_webview_ensure = [p](HostApi& host, const CanvasWebviewEnsureArgs& a) {
    auto url = validate_cwv_url(a.url);
    if (!url) return CommandResult::failure(url.error());
    const std::string label = cwv_label(a.id);
    // The port gets the clamped zoom, while the log line further down shows the zoom as it was
    // asked for.
    const std::optional<double> zoom = a.zoom ? std::optional<double>(clamp_zoom(*a.zoom)) : std::nullopt;
    const EnsureOutcome out = p->ensure(a.id, label, url.value(), view_rect(a.x, a.y, a.w, a.h, a.ox, a.oy), zoom);
    switch (out.kind) {
      case EnsureOutcome::Existed:
        // A view that was already there is no error: the command succeeds with false, and true
        // means that this call created it.
        return CommandResult::success(false);
      case EnsureOutcome::NoMainWindow:
        cwv_log(host.config_dir(), "ensure:fail 取不到 main 窗口的 Window 句柄");
        return CommandResult::failure(kNoMain);
      case EnsureOutcome::Failed:
        cwv_log(host.config_dir(), cat("ensure:err label=", label, " err=", out.error));
        return CommandResult::failure(out.error);
      case EnsureOutcome::Created:
        break;
    }
    // The rectangle is logged as requested, before offsets and clamping, and the address is cut to
    // its origin.
    cwv_log(host.config_dir(), cat("ensure:ok label=", label, " url=", url_for_log(url.value()),
                                   " rect=", rect_text(a.x, a.y, a.w, a.h), " off=", off_text(a.ox, a.oy),
                                   " zoom=", format_zoom(a.zoom)));
    return CommandResult::success(true);
  };

  b.canvas_webview_bounds = [p](HostApi& host, const CanvasWebviewBoundsArgs& a) {
    const std::optional<double> zoom = a.zoom ? std::optional<double>(clamp_zoom(*a.zoom)) : std::nullopt;
    // A refused placement answers false as a success, and it takes no number from the log counter.
    if (!p->place(a.id, view_rect(a.x, a.y, a.w, a.h, a.ox, a.oy, a.visible), zoom)) {
      return CommandResult::success(false);
    }
    const std::uint64_t n = bounds_log_next();
    // Placements can come in quick succession, so only numbers 0 to 7 and then each 400th (400,
    // 800, …) are logged, counted over all views together.
    if (n < 8 || n % 400 == 0) {
      cwv_log(host.config_dir(), cat("bounds label=", cwv_label(a.id), " n=", std::to_string(n),
                                         " rect=", rect_text(a.x, a.y, a.w, a.h),
                                         " visible=", a.visible ? "true" : "false", " zoom=", format_zoom(a.zoom),
                                         " off=", off_text(a.ox, a.oy)));
    }
    return CommandResult::success(true);
  };

  b.canvas_webview_navigate = [p](HostApi& host, const CanvasWebviewNavigateArgs& a) {
    auto url = validate_cwv_url(a.url);
    if (!url) return CommandResult::failure(url.error());
    // Asked before logging, so a missing view leaves no navigate line. The port's own answer is
    // still checked below, as the view may be gone by then.
    if (!p->view_url(a.id)) return CommandResult::failure(kNoView);
    cwv_log(host.config_dir(), cat("navigate label=", cwv_label(a.id), " url=", url_for_log(url.value())));
    if (!p->navigate(a.id, url.value())) return CommandResult::failure(kNoView);
    return CommandResult::success(true);
  };

  b.canvas_webview_action = [p](HostApi&, const CanvasWebviewActionArgs& a) {
    const auto action = view_action(a.action, true);
    if (!action) {
      // A missing view is reported ahead of an unknown action, so the caller hears about the view
      // first.
      if (!p->view_url(a.id)) return CommandResult::failure(kNoView);
      return CommandResult::failure(cat("未知操作：", a.action));
    }
    if (!p->act(a.id, *action)) return CommandResult::failure(kNoView);
    return CommandResult::success(true);
  };

  b.canvas_webview_close_all = [p](HostApi& host, const NoArgs&) {
    const int n = p->close_all();
    if (n > 0) cwv_log(host.config_dir(), cat("close_all closed=", std::to_string(n)));
    return CommandResult::success(n);
  };

  b.canvas_webview_metrics = [p](HostApi&, const NoArgs&) {
    const auto m = p->metrics();
    if (!m) return CommandResult::failure(kNoMain);
    // A scale of zero, below zero, NaN or infinity falls back to 1, which keeps the divisions
    // below finite for it. A width of 3000 at scale 1.5 is answered as 2000.
    const double scale = m->scale > 0 && std::isfinite(m->scale) ? m->scale : 1;
    return CommandResult::success(json{{"frameW", m->width / scale}, {"frameH", m->height / scale}, {"scale", scale}});
  };

  b.open_browser_window = [p](HostApi&, const OpenBrowserWindowArgs& a) {
    auto target = browser_target(a.url);
    if (!target) return CommandResult::failure(target.error());
    Status s = p->open_browser(target.value().url, target.value().title);
    if (!s) return CommandResult::failure(s.error());
    return CommandResult::success(true);
  };

  b.browser_control = [p](HostApi&, const BrowserControlArgs& a) {
    constexpr const char* kClosed = "浏览器窗口未打开";
    // The closed window is reported first, whatever the action was.
    if (!p->browser_url()) return CommandResult::failure(kClosed);
    const auto action = view_action(a.action, false);
    if (!action) return CommandResult::failure("未知操作");
    if (!p->browser_act(*action)) return CommandResult::failure(kClosed);
    return CommandResult::success(true);
  };

  b.browser_state = [p](HostApi&, const NoArgs&) { return CommandResult::success(state_json(p->browser_url())); };
}

// ---------------------------------------------------------------- browser window

Expected<BrowserTarget> browser_target(std::string_view text) {
  // Takes the address as given: unlike validate_cwv_url it trims nothing and adds no scheme, so
  // "example.com" is refused here.
  auto parsed = parse_web_url(text);
  if (!parsed) return Expected<BrowserTarget>::failure("网址格式不合法");
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Expected<BrowserTarget>::failure("只允许 http/https");
  }
  return Expected<BrowserTarget>::success({parsed->text(), parsed->host.empty() ? "浏览器" : parsed->host});
}

// Answers true once the window has existed without focus for kIdleMs. The time runs from the first
// check that finds it so, not from the moment focus was lost, and one check with focus or without
// a window starts it over.
bool BrowserIdleRule::check(std::int64_t now_ms, bool window_exists, bool focused) {
  if (!window_exists || focused) {
    idle_since_.reset();
    return false;
  }
  if (!idle_since_) {
    idle_since_ = now_ms;
    return false;
  }
  if (now_ms - *idle_since_ < kIdleMs) return false;
  // Cleared so that it answers true once per idle period; the next check only notes a new start
  // time.
  idle_since_.reset();
  return true;
}

}  // namespace orvelle
