/*
 * Checks both ends of the bookmarks menu: build_bookmarks_menu turns groups and the current
 * address into entries, and bookmark_pick_event turns a picked entry's id back into an event.
 * Group ids and addresses travel inside the entry ids as Base64, so the exact id texts matter as
 * much as the labels. The last test covers the label escaping and the Base64 functions on their
 * own.
 */
#include "orvelle/bookmarks_menu.hpp"

#include <gtest/gtest.h>

namespace orvelle {
namespace {

using Kind = MenuEntry::Kind;

BookmarkItem bm(std::string title, std::string url) {
  BookmarkItem b;
  b.title = std::move(title);
  b.url = std::move(url);
  return b;
}

BookmarkGroup group(std::string id, std::string name, std::vector<BookmarkItem> items) {
  BookmarkGroup g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.items = std::move(items);
  return g;
}

const std::string kChinaUrl = "https://例子.cn/路径?q=中文";

// Of the three items in g1 only the first has an address, so one entry is expected from it; g2
// stays empty to bring out the placeholder.
std::vector<BookmarkGroup> two_groups() {
  return {group("g1", "常用 & 工作", {bm("甲", kChinaUrl), BookmarkItem{}, bm("丙", "")}),
          group("g2", "空组", {})};
}

TEST(BookmarksMenu, AllGroupsAsSubmenus) {
  BookmarkItem untitled;  // a title that was missing reads "书签"
  untitled.url = "https://b.example/";
  BrowserBookmarksMenuArgs args{"", {group("g1", "常用 & 工作", {bm("甲", kChinaUrl), untitled, bm("丙", "")}),
                                     group("g2", "空组", {})},
                                "https://now.example/"};
  auto menu = build_bookmarks_menu(args);
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].text, "收藏当前页");
  EXPECT_EQ(menu[0].id, "bm-add::" + base64_encode("https://now.example/"));
  EXPECT_TRUE(menu[0].enabled);
  EXPECT_EQ(menu[1].kind, Kind::Separator);
  ASSERT_EQ(menu[2].kind, Kind::Submenu);
  EXPECT_EQ(menu[2].text, "常用 & 工作");
  ASSERT_EQ(menu[2].children.size(), 2u);  // the item without an address is left out
  EXPECT_EQ(menu[2].children[0].text, "甲");
  EXPECT_EQ(menu[2].children[0].id, "bm-open:1:" + base64_encode(kChinaUrl));
  EXPECT_EQ(menu[2].children[1].text, "书签");
  // Written out instead of computed, so the id does not depend on base64_encode being right.
  EXPECT_EQ(menu[2].children[1].id, "bm-open:2:aHR0cHM6Ly9iLmV4YW1wbGUv");
  ASSERT_EQ(menu[3].kind, Kind::Submenu);
  ASSERT_EQ(menu[3].children.size(), 1u);
  EXPECT_EQ(menu[3].children[0].text, "（空）");
  // Two items come before this placeholder and its id ends in 2; in the next test none does and it
  // ends in 0.
  EXPECT_EQ(menu[3].children[0].id, "bm-empty:2");
  EXPECT_FALSE(menu[3].children[0].enabled);
}

TEST(BookmarksMenu, OneGroupAndBlankAddress) {
  struct Case {
    std::string mode, current;
    std::vector<std::pair<std::string, std::string>> rest;  // text, id after the separator
    std::string add_id;
    bool add_enabled;
  } cases[] = {
      {"g2", "https://x/", {{"这个分组还没有书签", "bm-empty:0"}}, "bm-add:ZzI=:aHR0cHM6Ly94Lw==", true},
      {"g1", "https://x/", {{"甲", "bm-open:1:" + base64_encode(kChinaUrl)}}, "bm-add:ZzE=:aHR0cHM6Ly94Lw==", true},
      {"none", "https://x/", {}, "bm-add:bm9uZQ==:aHR0cHM6Ly94Lw==", true},
      {"", "   ", {}, "bm-add::ICAg", false},
      {"g2", "\xE3\x80\x80", {{"这个分组还没有书签", "bm-empty:0"}}, "bm-add:ZzI=:44CA", false},
  };
  for (const Case& c : cases) {
    BrowserBookmarksMenuArgs args{c.mode, two_groups(), c.current};
    // An empty mode lists every group as a submenu, so the groups go to leave only the add entry
    // and the separator.
    if (c.mode.empty()) args.groups.clear();
    auto menu = build_bookmarks_menu(args);
    ASSERT_EQ(menu.size(), 2 + c.rest.size()) << c.mode;
    EXPECT_EQ(menu[0].id, c.add_id);
    EXPECT_EQ(menu[0].enabled, c.add_enabled) << c.mode;
    for (std::size_t i = 0; i < c.rest.size(); ++i) {
      EXPECT_EQ(menu[2 + i].kind, Kind::Item);
      EXPECT_EQ(menu[2 + i].text, c.rest[i].first);
      EXPECT_EQ(menu[2 + i].id, c.rest[i].second);
      // rfind from position 0 is a prefix test: bookmarks can be picked, placeholders cannot.
      EXPECT_EQ(menu[2 + i].enabled, c.rest[i].second.rfind("bm-open:", 0) == 0);
    }
  }
}

TEST(BookmarksMenu, PicksBecomeEvents) {
  auto open = bookmark_pick_event("bm-open:1:" + base64_encode(kChinaUrl));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->name, "qlm-bookmark-open");
  EXPECT_EQ(open->payload, (nlohmann::json{{"url", kChinaUrl}}));

  auto add = bookmark_pick_event("bm-add::ICAg");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->name, "qlm-bookmark-add");
  // The blanks come through untrimmed.
  EXPECT_EQ(add->payload, (nlohmann::json{{"url", "   "}, {"groupId", ""}}));
  auto add2 = bookmark_pick_event("bm-add:ZzI=:aHR0cHM6Ly94Lw==");
  ASSERT_TRUE(add2);
  EXPECT_EQ(add2->payload, (nlohmann::json{{"url", "https://x/"}, {"groupId", "g2"}}));

  // Invalid UTF-8 inside a valid encoding still gives a usable text.
  auto bad_bytes = bookmark_pick_event("bm-open:1:" + base64_encode("https://a/\xff"));
  ASSERT_TRUE(bad_bytes);
  // The stray byte becomes U+FFFD, since JSON text has to be valid UTF-8.
  EXPECT_EQ(bad_bytes->payload["url"], "https://a/\xEF\xBF\xBD");

  // Among these, "aGk" lacks its padding, "aG=k" has padding in the middle, "Z" is no complete
  // Base64 group and "bm-add:::" has one colon too many.
  for (const char* id : {"bm-empty:2", "bm-open:1", "bm-open:1:***", "bm-open:1:aGk", "bm-add:ZzI=", "bm-add:Z:aGk=",
                         "show", "quit", "", "bm-open:", "bm-add:::", "bm-open:1:aG=k"}) {
    EXPECT_FALSE(bookmark_pick_event(id).has_value()) << id;
  }
  EXPECT_TRUE(bookmark_pick_event("bm-add::").has_value()) << "two empty texts decode";
}

TEST(BookmarksMenu, LabelsAndBase64) {
  // Qt menus read a single & as a mnemonic mark, so each one is doubled to show as itself.
  EXPECT_EQ(menu_label_text("A&B && C&"), "A&&B &&&& C&&");
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "中文\x01\xff"}) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // Refused in turn: one padding sign short, a space inside, and three padding signs.
  EXPECT_FALSE(base64_decode("Zm9vYg=").has_value());
  EXPECT_FALSE(base64_decode("Zm9v Yg==").has_value());
  EXPECT_FALSE(base64_decode("Zm9vY===").has_value());
}

}  // namespace
}  // namespace orvelle
