// The bookmarks pop-up menu: which entries it holds (built from the groups a
// plugin hands over) and what a pick of one of them means. The host keeps no
// bookmarks: everything a pick needs travels in the entry's id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvelle/base64.hpp"
#include "orvelle/command_args.hpp"

namespace orvelle {

struct MenuEntry {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string text;  // as the user gave it (see menu_label_text)
  std::string id;    // items only
  bool enabled = true;
  std::vector<MenuEntry> children;  // submenus only
};

// The menu for a browser_bookmarks_menu call: the add item, a separator,
// then the one group's bookmarks (mode given) or one submenu per group.
std::vector<MenuEntry> build_bookmarks_menu(const BrowserBookmarksMenuArgs& args);

// An event for the main page.
struct PageEvent {
  std::string name;
  nlohmann::json payload;
};

// The event a picked menu entry stands for: qlm-bookmark-open {url} or
// qlm-bookmark-add {url, groupId}; nothing for placeholders, other menus'
// ids and ids that do not decode.
std::optional<PageEvent> bookmark_pick_event(std::string_view id);

// A text shown literally in a menu: "&" would otherwise mark a mnemonic.
std::string menu_label_text(std::string_view text);

// Standard Base64 with "=" fill (encoding: orvelle/base64.hpp); decoding
// refuses anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvelle
