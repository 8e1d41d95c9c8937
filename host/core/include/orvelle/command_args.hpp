// Decoded arguments of every host command. Keys of the page's argument object
// map one to one onto these members (camel case on the page side).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvelle {

struct NoArgs {};

struct GrantDirArgs {
  std::string dir;
  std::optional<bool> record;  // absent or null counts as true
};

struct GrantPathsArgs {
  std::vector<std::string> paths;
};

struct OpenDataSubpathArgs {
  std::string rel;
};

struct CopyTreeArgs {
  std::string src;
  std::string dst;
  // The user agreed to have a target emptied that holds an unfinished copy
  // along with other things (absent or null: false).
  std::optional<bool> clearTarget;
};

struct ClipboardWriteTextArgs {
  std::string text;
};

struct ClipboardWriteImageArgs {
  std::string pngBase64;
};

struct NotifyDesktopArgs {
  std::string title;
  std::string body;
};

struct OpenExternalUrlArgs {
  std::string url;
};

struct WebviewIdArgs {  // canvas_webview_state
  std::string id;
};

// One scaled copy for img_thumbs: written to base + "." + extension, longest
// side at most `max` pixels. Given as {base, max} or as [base, max].
struct ThumbJob {
  std::string base;
  std::uint32_t max = 0;
};

struct ImgThumbsArgs {
  std::string src;
  std::vector<ThumbJob> jobs;
};

struct CanvasWebviewEnsureArgs {
  std::string id;
  std::string url;
  double x = 0, y = 0, w = 0, h = 0, ox = 0, oy = 0;
  std::optional<double> zoom;
  std::optional<double> radius;
};

struct CanvasWebviewBoundsArgs {
  std::string id;
  double x = 0, y = 0, w = 0, h = 0;
  bool visible = false;
  std::optional<double> zoom;
  double ox = 0, oy = 0;
  std::optional<double> radius;
};

struct CanvasWebviewNavigateArgs {
  std::string id;
  std::string url;
};

struct CanvasWebviewActionArgs {
  std::string id;
  std::string action;
};

struct OpenBrowserWindowArgs {
  std::string url;
};

struct BrowserControlArgs {
  std::string action;
};

// Bookmark records are read leniently member by member: a member of the
// wrong type counts as missing and takes its default.
struct BookmarkItem {
  std::string title = "书签";
  std::string url;  // empty: the item is left out of the menu
};

struct BookmarkGroup {
  std::string id;
  std::string name = "收藏夹";
  std::vector<BookmarkItem> items;
};

struct BrowserBookmarksMenuArgs {
  std::string mode;
  std::vector<BookmarkGroup> groups;
  std::string currentUrl;
};

}  // namespace orvelle
