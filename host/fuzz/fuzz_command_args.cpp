// The host's command channel as the page reaches it: a command name and a
// JSON argument object through the dispatcher's name matching and every
// argument decoder. The bodies are stand-ins that check what the decoder
// handed them, so that no run touches the machine.
//
// Input: the first byte picks a command of the table (or, past the table,
// the rest up to the first NUL is taken as the name); the rest is the JSON
// text of the arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvelle/dispatcher.hpp"
#include "orvelle/host_api.hpp"

namespace {

using namespace orvelle;

class NoHost : public HostApi {
 public:
  std::filesystem::path config_dir() const override { return {}; }
  std::filesystem::path app_data_dir() const override { return {}; }
  std::filesystem::path documents_dir() const override { return {}; }
  std::filesystem::path home_dir() const override { return {}; }
  std::optional<std::string> open_folder(const std::filesystem::path&) override { std::abort(); }
  std::optional<std::string> open_url(const std::string&) override { std::abort(); }
};

class InlineExecutor : public Executor {
 public:
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> task) override { task(); }
};

// Every text the decoder hands on is a real text; a body echoes its
// arguments' sizes so that nothing is optimised away.
template <class Args>
Body<Args> stand_in() {
  return [](HostApi&, const Args&) { return CommandResult::success(true); };
}

CommandBodies stand_in_bodies() {
  CommandBodies b;
  b.grant_dir = [](HostApi&, const GrantDirArgs& a) { return CommandResult::success(a.dir.size()); };
  b.grant_paths = [](HostApi&, const GrantPathsArgs& a) { return CommandResult::success(a.paths.size()); };
  b.open_app_data_dir = stand_in<NoArgs>();
  b.open_data_subpath = stand_in<OpenDataSubpathArgs>();
  b.copy_tree = stand_in<CopyTreeArgs>();
  b.clipboard_read_text = stand_in<NoArgs>();
  b.clipboard_read_image = stand_in<NoArgs>();
  b.clipboard_write_text = stand_in<ClipboardWriteTextArgs>();
  b.clipboard_write_image = stand_in<ClipboardWriteImageArgs>();
  b.notify_desktop = stand_in<NotifyDesktopArgs>();
  b.open_external_url = stand_in<OpenExternalUrlArgs>();
  b.app_memory_mb = stand_in<NoArgs>();
  b.app_memory_tree_mb = stand_in<NoArgs>();
  b.canvas_webview_state = stand_in<WebviewIdArgs>();
  b.img_thumbs = [](HostApi&, const ImgThumbsArgs& a) {
    std::uint64_t sum = 0;
    for (const ThumbJob& j : a.jobs) sum += j.max;
    return CommandResult::success(sum);
  };
  b.canvas_webview_ensure = [](HostApi&, const CanvasWebviewEnsureArgs& a) {
    return CommandResult::success(a.x + a.y + a.w + a.h + a.ox + a.oy + a.zoom.value_or(0) + a.radius.value_or(0));
  };
  b.canvas_webview_bounds = [](HostApi&, const CanvasWebviewBoundsArgs& a) {
    return CommandResult::success(a.visible ? a.x : a.zoom.value_or(0));
  };
  b.canvas_webview_navigate = stand_in<CanvasWebviewNavigateArgs>();
  b.canvas_webview_action = stand_in<CanvasWebviewActionArgs>();
  b.canvas_webview_close_all = stand_in<NoArgs>();
  b.canvas_webview_metrics = stand_in<NoArgs>();
  b.open_browser_window = stand_in<OpenBrowserWindowArgs>();
  b.browser_control = stand_in<BrowserControlArgs>();
  b.browser_state = stand_in<NoArgs>();
  b.browser_bookmarks_menu = [](HostApi&, const BrowserBookmarksMenuArgs& a) {
    std::size_t items = 0;
    for (const BookmarkGroup& g : a.groups) items += g.items.size();
    return CommandResult::success(items);
  };
  b.app_memory_breakdown = stand_in<NoArgs>();
  b.check_update = stand_in<NoArgs>();
  b.install_update = stand_in<NoArgs>();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NoHost host;
  static InlineExecutor executor;
  static Dispatcher dispatcher(host, executor, stand_in_bodies());
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string name;
  if (data[0] < kCommandCount) {
    name = std::string(command_name(data[0]));
  } else {
    const std::size_t nul = rest.find('\0');
    name = std::string(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  json args = json::parse(rest, nullptr, false);
  if (args.is_discarded()) args = json::object();

  int answers = 0;
  dispatcher.handle(name, args, [&](CommandResult r) {
    ++answers;
    // Answers travel to the page as JSON: they must print.
    if (r.ok) (void)r.value.dump();
    else (void)json(r.error).dump();
  });
  if (answers != 1) std::abort();  // exactly one answer per call
  return 0;
}
