// The bookmarks pop-up menu on Qt: the entries come from core, the pick is
// decoded by core, and the event goes to the main page.
#pragma once

#include <QMenu>
#include <vector>

#include "orvelle/bookmarks_menu.hpp"
#include "orvelle/command_bodies.hpp"

namespace orvelle::shell {

// Fills a menu from entries: texts shown literally, ids in QAction::data.
// A submenu gets its items when it is first about to show.
void fill_menu(QMenu* menu, const std::vector<orvelle::MenuEntry>& entries);

// The body of browser_bookmarks_menu (the host is the ShellHost).
orvelle::Body<orvelle::BrowserBookmarksMenuArgs> bookmarks_menu_body();

}  // namespace orvelle::shell
