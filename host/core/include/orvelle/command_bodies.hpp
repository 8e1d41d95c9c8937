// The bodies of the host commands, one member per command.
//
// Adding a body: write one function `CommandResult my_body(HostApi&, const
// XxxArgs&)` in its own source file and assign it to its member, either in
// core_bodies() (bodies without GUI types, src/core_bodies.cpp) or in the
// shell's own registration before the Dispatcher is built. The command
// table, the argument decoding and the run kind stay in dispatcher.cpp and
// are not touched. A member left empty answers "<name>: 尚未提供".
//
// Bodies of Async/AsyncBlocking commands run on an executor thread and may
// block there (for example while waiting for the event loop).
#pragma once

#include <functional>

#include "orvelle/command.hpp"
#include "orvelle/command_args.hpp"

namespace orvelle {

class HostApi;

template <class Args>
using Body = std::function<CommandResult(HostApi&, const Args&)>;

struct CommandBodies {
  Body<GrantDirArgs> grant_dir;
  Body<GrantPathsArgs> grant_paths;
  Body<NoArgs> open_app_data_dir;
  Body<OpenDataSubpathArgs> open_data_subpath;
  Body<CopyTreeArgs> copy_tree;
  Body<NoArgs> clipboard_read_text;
  Body<NoArgs> clipboard_read_image;
  Body<ClipboardWriteTextArgs> clipboard_write_text;
  Body<ClipboardWriteImageArgs> clipboard_write_image;
  Body<NotifyDesktopArgs> notify_desktop;
  Body<OpenExternalUrlArgs> open_external_url;
  Body<NoArgs> app_memory_mb;
  Body<NoArgs> app_memory_tree_mb;
  Body<WebviewIdArgs> canvas_webview_state;
  Body<ImgThumbsArgs> img_thumbs;
  Body<CanvasWebviewEnsureArgs> canvas_webview_ensure;
  Body<CanvasWebviewBoundsArgs> canvas_webview_bounds;
  Body<CanvasWebviewNavigateArgs> canvas_webview_navigate;
  Body<CanvasWebviewActionArgs> canvas_webview_action;
  Body<NoArgs> canvas_webview_close_all;
  Body<NoArgs> canvas_webview_metrics;
  Body<OpenBrowserWindowArgs> open_browser_window;
  Body<BrowserControlArgs> browser_control;
  Body<NoArgs> browser_state;
  Body<BrowserBookmarksMenuArgs> browser_bookmarks_menu;
  Body<NoArgs> app_memory_breakdown;
  Body<NoArgs> check_update;
  Body<NoArgs> install_update;
};

// The bodies that live in core (folder grants, data-directory commands,
// copy_tree, open_external_url, img_thumbs). The shell starts from this and fills in
// its own members.
CommandBodies core_bodies();

// The core bodies, callable directly (tests, shell).
CommandResult grant_dir_body(HostApi& host, const GrantDirArgs& args);
CommandResult grant_paths_body(HostApi& host, const GrantPathsArgs& args);
CommandResult open_app_data_dir_body(HostApi& host, const NoArgs& args);
CommandResult open_data_subpath_body(HostApi& host, const OpenDataSubpathArgs& args);
CommandResult copy_tree_body(HostApi& host, const CopyTreeArgs& args);
// How copy_tree's refusal of a target holding an unfinished copy begins
// (the page asks the user whether to empty that target).
inline constexpr const char* kUnfinishedCopyRefusal = "目标目录里有一次未完成的复制";
CommandResult open_external_url_body(HostApi& host, const OpenExternalUrlArgs& args);
CommandResult img_thumbs_body(HostApi& host, const ImgThumbsArgs& args);

}  // namespace orvelle
