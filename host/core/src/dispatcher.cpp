// The command table: every host command's name, run kind, argument decoder
// and body member, in one place.
#include "orvelle/dispatcher.hpp"

#include <array>
#include <cstring>
#include <exception>

#include "arg_reader.hpp"

namespace orvelle {

namespace {

using detail::ArgReader;

// Decoders, keys in the order the command lists them.
bool decode(ArgReader&, NoArgs&) { return true; }
// In these decoders && stops at the first key that fails, so when several arguments are wrong the
// order of the calls decides which one reader.error() is about. The quoted keys are what the JSON
// must carry; renaming a struct member must leave its key as it is.
bool decode(ArgReader& r, GrantDirArgs& a) { return r.text("dir", a.dir) && r.opt_boolean("record", a.record); }
bool decode(ArgReader& r, GrantPathsArgs& a) { return r.texts("paths", a.paths); }
bool decode(ArgReader& r, OpenDataSubpathArgs& a) { return r.text("rel", a.rel); }
bool decode(ArgReader& r, CopyTreeArgs& a) {
  return r.text("src", a.src) && r.text("dst", a.dst) && r.opt_boolean("clearTarget", a.clearTarget);
}
bool decode(ArgReader& r, ClipboardWriteTextArgs& a) { return r.text("text", a.text); }
bool decode(ArgReader& r, ClipboardWriteImageArgs& a) { return r.text("pngBase64", a.pngBase64); }
bool decode(ArgReader& r, NotifyDesktopArgs& a) { return r.text("title", a.title) && r.text("body", a.body); }
bool decode(ArgReader& r, OpenExternalUrlArgs& a) { return r.text("url", a.url); }
bool decode(ArgReader& r, WebviewIdArgs& a) { return r.text("id", a.id); }
bool decode(ArgReader& r, ImgThumbsArgs& a) { return r.text("src", a.src) && r.thumb_jobs("jobs", a.jobs); }
bool decode(ArgReader& r, CanvasWebviewEnsureArgs& a) {
  return r.text("id", a.id) && r.text("url", a.url) && r.number("x", a.x) && r.number("y", a.y) &&
         r.number("w", a.w) && r.number("h", a.h) && r.number("ox", a.ox) && r.number("oy", a.oy) &&
         r.opt_number("zoom", a.zoom) && r.opt_number("radius", a.radius);
}
bool decode(ArgReader& r, CanvasWebviewBoundsArgs& a) {
  return r.text("id", a.id) && r.number("x", a.x) && r.number("y", a.y) && r.number("w", a.w) &&
         r.number("h", a.h) && r.boolean("visible", a.visible) && r.opt_number("zoom", a.zoom) &&
         r.number("ox", a.ox) && r.number("oy", a.oy) && r.opt_number("radius", a.radius);
}
bool decode(ArgReader& r, CanvasWebviewNavigateArgs& a) { return r.text("id", a.id) && r.text("url", a.url); }
bool decode(ArgReader& r, CanvasWebviewActionArgs& a) { return r.text("id", a.id) && r.text("action", a.action); }
bool decode(ArgReader& r, OpenBrowserWindowArgs& a) { return r.text("url", a.url); }
bool decode(ArgReader& r, BrowserControlArgs& a) { return r.text("action", a.action); }
bool decode(ArgReader& r, BrowserBookmarksMenuArgs& a) {
  return r.text("mode", a.mode) && r.bookmark_groups("groups", a.groups) && r.text("currentUrl", a.currentUrl);
}

// Holds references only and is built on the spot for one runner call, so it must not be kept after
// that call returns.
struct Context {
  HostApi& host;
  const CommandBodies& bodies;
};

using Runner = CommandResult (*)(const Context&, std::string_view name, const json& args);

// Decodes, then runs the body (or answers that it is not there yet). A body
// that throws answers the exception's text.
template <class Args, Body<Args> CommandBodies::*Member>
CommandResult run(const Context& ctx, std::string_view name, const json& args) {
  ArgReader reader(name, args);
  Args decoded{};
  // Arguments are checked before the body is looked up: a malformed call gets the argument error
  // even where no body has been set.
  if (!decode(reader, decoded)) return CommandResult::failure(reader.error());
  // core_bodies leaves the members it does not name unset, among them the canvas_webview_ ones.
  // Until one is assigned, its command answers with its name and this text instead of calling an
  // empty body.
  const Body<Args>& body = ctx.bodies.*Member;
  if (!body) return CommandResult::failure(std::string(name) + ": 尚未提供");
  // invoke runs Sync commands without a try of its own, so this is what keeps a throwing body from
  // unwinding into the caller.
  try {
    return body(ctx.host, decoded);
  } catch (const std::exception& e) {
    return CommandResult::failure(e.what());
  } catch (...) {
    return CommandResult::failure(std::string(name) + ": 未知错误");
  }
}

// One row of the table. ordered counts only together with RunKind::Async, because invoke handles
// the other two kinds before it looks at the flag; on a Sync or AsyncBlocking row it would change
// nothing.
struct CommandDef {
  std::string_view name;
  RunKind kind;
  Runner runner;
  bool ordered = false;  // an Async task that keeps the page's order (spawn_ordered)
};

constexpr RunKind S = RunKind::Sync;
constexpr RunKind A = RunKind::Async;
constexpr RunKind AB = RunKind::AsyncBlocking;

// One name yields both the command string and the body member, so the two cannot drift apart:
// grant_dir gives "grant_dir" and &CommandBodies::grant_dir. An Args type that does not fit the
// member fails to compile.
#define ORVELLE_CMD(name, kind, Args) \
  CommandDef { #name, kind, &run<Args, &CommandBodies::name> }
#define ORVELLE_CMD_ORDERED(name, Args) \
  CommandDef { #name, RunKind::Async, &run<Args, &CommandBodies::name>, true }

// copy_tree may copy thousands of files: it runs on the blocking pool so
// that the event loop stays responsive. The commands that make, move, park,
// navigate and close the canvas web views run in the order the page sent
// them: on a free pool a park could otherwise land after the ensure or the
// move the page sent next (a node deleted and brought back by undo), and the
// view would stay off-screen while the page takes it for shown.
constexpr std::array<CommandDef, kCommandCount> kCommands = {{
    ORVELLE_CMD(grant_dir, S, GrantDirArgs),
    ORVELLE_CMD(grant_paths, S, GrantPathsArgs),
    ORVELLE_CMD(open_app_data_dir, S, NoArgs),
    ORVELLE_CMD(open_data_subpath, S, OpenDataSubpathArgs),
    ORVELLE_CMD(copy_tree, AB, CopyTreeArgs),
    ORVELLE_CMD(clipboard_read_text, S, NoArgs),
    ORVELLE_CMD(clipboard_read_image, S, NoArgs),
    ORVELLE_CMD(clipboard_write_text, S, ClipboardWriteTextArgs),
    ORVELLE_CMD(clipboard_write_image, S, ClipboardWriteImageArgs),
    ORVELLE_CMD(notify_desktop, S, NotifyDesktopArgs),
    ORVELLE_CMD(open_external_url, S, OpenExternalUrlArgs),
    ORVELLE_CMD(app_memory_mb, S, NoArgs),
    ORVELLE_CMD(app_memory_tree_mb, S, NoArgs),
    ORVELLE_CMD(canvas_webview_state, S, WebviewIdArgs),
    ORVELLE_CMD(img_thumbs, AB, ImgThumbsArgs),
    ORVELLE_CMD_ORDERED(canvas_webview_ensure, CanvasWebviewEnsureArgs),
    ORVELLE_CMD_ORDERED(canvas_webview_bounds, CanvasWebviewBoundsArgs),
    ORVELLE_CMD_ORDERED(canvas_webview_navigate, CanvasWebviewNavigateArgs),
    ORVELLE_CMD_ORDERED(canvas_webview_action, CanvasWebviewActionArgs),
    ORVELLE_CMD_ORDERED(canvas_webview_close_all, NoArgs),
    ORVELLE_CMD(canvas_webview_metrics, A, NoArgs),
    ORVELLE_CMD(open_browser_window, A, OpenBrowserWindowArgs),
    ORVELLE_CMD(browser_control, A, BrowserControlArgs),
    ORVELLE_CMD(browser_state, A, NoArgs),
    ORVELLE_CMD(browser_bookmarks_menu, A, BrowserBookmarksMenuArgs),
    ORVELLE_CMD(app_memory_breakdown, AB, NoArgs),
    ORVELLE_CMD(check_update, A, NoArgs),
    ORVELLE_CMD(install_update, A, NoArgs),
}};

#undef ORVELLE_CMD
#undef ORVELLE_CMD_ORDERED

constexpr bool same(std::string_view name, const char* literal) {
  return name == std::string_view(literal);  // lengths are equal here
}

// By length first, then a direct comparison with the names of that length.
constexpr std::optional<std::size_t> match(std::string_view n) noexcept {
  // The results are row positions in kCommands. A row inserted in the middle shifts those after
  // it, and their numbers here have to move along. For "copy_tree", 9 bytes long, the first
  // comparison fails, the second holds, and the answer is 4.
  switch (n.size()) {
    case 9:
      if (same(n, "grant_dir")) return 0;
      if (same(n, "copy_tree")) return 4;
      break;
    case 10:
      if (same(n, "img_thumbs")) return 14;
      break;
    case 11:
      if (same(n, "grant_paths")) return 1;
      break;
    case 12:
      if (same(n, "check_update")) return 26;
      break;
    case 13:
      if (same(n, "app_memory_mb")) return 11;
      if (same(n, "browser_state")) return 23;
      break;
    case 14:
      if (same(n, "notify_desktop")) return 9;
      if (same(n, "install_update")) return 27;
      break;
    case 15:
      if (same(n, "browser_control")) return 22;
      break;
    case 17:
      if (same(n, "open_app_data_dir")) return 2;
      if (same(n, "open_data_subpath")) return 3;
      if (same(n, "open_external_url")) return 10;
      break;
    case 18:
      if (same(n, "app_memory_tree_mb")) return 12;
      break;
    case 19:
      if (same(n, "clipboard_read_text")) return 5;
      if (same(n, "open_browser_window")) return 21;
      break;
    case 20:
      if (same(n, "clipboard_read_image")) return 6;
      if (same(n, "clipboard_write_text")) return 7;
      if (same(n, "canvas_webview_state")) return 13;
      if (same(n, "app_memory_breakdown")) return 25;
      break;
    case 21:
      if (same(n, "clipboard_write_image")) return 8;
      if (same(n, "canvas_webview_ensure")) return 15;
      if (same(n, "canvas_webview_bounds")) return 16;
      if (same(n, "canvas_webview_action")) return 18;
      break;
    case 22:
      if (same(n, "canvas_webview_metrics")) return 20;
      if (same(n, "browser_bookmarks_menu")) return 24;
      break;
    case 23:
      if (same(n, "canvas_webview_navigate")) return 17;
      break;
    case 24:
      if (same(n, "canvas_webview_close_all")) return 19;
      break;
    default:
      break;  // below 9 or above 24 bytes: never a command
  }
  return std::nullopt;
}

// The matcher and the table agree on every name.
constexpr bool matcher_agrees_with_table() {
  // Each row's name must lead back to its own position. A duplicate name fails, since the second
  // row would get the first one's index, and so does a table with too few rows, whose leftover
  // entries have an empty name that match refuses.
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    auto m = match(kCommands[i].name);
    if (!m || *m != i) return false;
  }
  return true;
}
static_assert(matcher_agrees_with_table());

}  // namespace

std::optional<std::size_t> match_command(std::string_view name) noexcept { return match(name); }

// The view points at a string literal, so it stays valid for the whole run. An index past the
// table gives an empty view.
std::string_view command_name(std::size_t index) noexcept {
  return index < kCommands.size() ? kCommands[index].name : std::string_view();
}

// An index past the table gives Sync, which looks the same as a real Sync command, so the index
// has to be checked beforehand where that matters.
RunKind command_kind(std::size_t index) noexcept {
  return index < kCommands.size() ? kCommands[index].kind : RunKind::Sync;
}

// out may be null when only the existence of the command is asked; for an unknown name it is left
// untouched.
bool command_run_kind(std::string_view name, RunKind* out) {
  auto m = match(name);
  if (!m) return false;
  if (out) *out = kCommands[*m].kind;
  return true;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// False means the name is unknown and respond was not called. True means the command was taken: a
// Sync one has already answered, on the calling thread, while the others answer from their task,
// possibly after invoke has returned.
bool Dispatcher::invoke(std::string_view name, const json& args, const Responder& respond) {
  auto m = match(name);
  if (!m) return false;
  const CommandDef& def = kCommands[*m];
  if (def.kind == RunKind::Sync) {
    respond(def.runner(Context{host_, bodies_}, def.name, args));
    return true;
  }
  // The task owns copies of what it needs; the dispatcher does not wait.
  auto task = [this, runner = def.runner, name = def.name, args = args, respond = respond]() {
    // this is captured as a bare pointer, and host_ and bodies_ are reached through it when the
    // task runs, so the dispatcher must outlive the tasks it has spawned. name views the table's
    // literal and does not depend on the caller's string.
    CommandResult result;
    try {
      // run already answers for a throwing body; the handlers here also cover what throws before
      // it, such as a decoder.
      result = runner(Context{host_, bodies_}, name, args);
    } catch (const std::exception& e) {
      result = CommandResult::failure(e.what());
    } catch (...) {
      result = CommandResult::failure(std::string(name) + ": 未知错误");
    }
    // Kept outside the try, so an exception from respond itself does not lead to a second answer.
    respond(std::move(result));
  };
  if (def.kind == RunKind::AsyncBlocking) {
    executor_.spawn_blocking(std::move(task));
  } else if (def.ordered) {
    executor_.spawn_ordered(std::move(task));
  } else {
    executor_.spawn(std::move(task));
  }
  return true;
}

// invoke leaves respond alone for an unknown name, so the not-found answer is the only one such a
// call gets.
void Dispatcher::handle(std::string_view name, const json& args, const Responder& respond) {
  if (!invoke(name, args, respond)) respond(CommandResult::failure(command_not_found_text(name)));
}

}  // namespace orvelle
