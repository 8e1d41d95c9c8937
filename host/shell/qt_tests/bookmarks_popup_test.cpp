/*
 * Checks how the bookmarks menu built from plain arguments turns into Qt actions. One test fills a
 * menu from two groups, one with a bookmark and one empty, then opens the submenus by emitting
 * aboutToShow, so no window is needed.
 */
#include "bookmarks_popup.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

namespace orvelle::shell {
namespace {

TEST(BookmarksPopup, TextsShownLiterallyIdsInData) {
  orvelle::BrowserBookmarksMenuArgs args;
  args.currentUrl = "https://now.example/";
  orvelle::BookmarkGroup g1;
  g1.id = "g1";
  g1.name = "A & B";
  orvelle::BookmarkItem b;
  b.title = "Tom & Jerry";
  b.url = "https://a.example/";
  g1.items.push_back(b);
  orvelle::BookmarkGroup g2;
  g2.id = "g2";
  g2.name = "空";
  args.groups = {g1, g2};

  QMenu menu;
  fill_menu(&menu, orvelle::build_bookmarks_menu(args));
  const QList<QAction*> top = menu.actions();
  // Four entries: the add action, a separator and one submenu for each of the two groups. An
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(top.size(), 4);
  EXPECT_EQ(top[0]->text(), QString::fromUtf8("收藏当前页"));
  EXPECT_EQ(top[0]->data().toString(), QStringLiteral("bm-add::aHR0cHM6Ly9ub3cuZXhhbXBsZS8="));
  EXPECT_TRUE(top[1]->isSeparator());
  ASSERT_NE(top[2]->menu(), nullptr);
  // "&" doubled: the menu shows it as it is instead of underlining a letter.
  EXPECT_EQ(top[2]->text(), QStringLiteral("A && B"));
  // Submenus are filled as they open.
  EXPECT_TRUE(top[2]->menu()->actions().isEmpty());
  emit top[2]->menu()->aboutToShow();
  // If a second opening filled the submenu again, the size check below would see 2 instead of 1.
  emit top[2]->menu()->aboutToShow();  // once only
  emit top[3]->menu()->aboutToShow();
  const QList<QAction*> inner = top[2]->menu()->actions();
  ASSERT_EQ(inner.size(), 1);
  EXPECT_EQ(inner[0]->text(), QStringLiteral("Tom && Jerry"));
  EXPECT_EQ(inner[0]->data().toString(), QStringLiteral("bm-open:1:aHR0cHM6Ly9hLmV4YW1wbGUv"));
  const QList<QAction*> empty = top[3]->menu()->actions();
  // An empty group still gets one entry, a disabled placeholder, so its submenu does not open
  // blank.
  ASSERT_EQ(empty.size(), 1);
  EXPECT_EQ(empty[0]->text(), QString::fromUtf8("（空）"));
  EXPECT_FALSE(empty[0]->isEnabled());
  EXPECT_EQ(empty[0]->data().toString(), QStringLiteral("bm-empty:1"));
}

}  // namespace
}  // namespace orvelle::shell
