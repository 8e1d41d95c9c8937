/*
 * Builds the bookmarks menu and turns the id of a picked entry back into an event for the page.
 * Nothing is remembered between the two steps: the address, and for adding also the group, travel
 * inside the id as Base64. That alphabet has no colon, so the ids can be split at colons whatever
 * the address contains. The id layout written by build_bookmarks_menu and add_bookmarks must
 * therefore change together with the parsing in bookmark_pick_event.
 */
#include "orvelle/bookmarks_menu.hpp"

#include <array>

#include "orvelle/utf8.hpp"

namespace orvelle {

namespace {


// Answers 0 to 63, or -1 for any other character. '=' also gives -1, so base64_decode deals with
// padding before calling this.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// White space in the Unicode sense, so that an address of only full-width
// or no-break spaces counts as empty too.
bool is_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes code points by hand from the repaired text, taking the length from the lead byte. Empty
// text counts as blank.
bool is_blank(std::string_view s) {
  const std::string text = lossy_utf8(s);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // The full-width space E3 80 80 starts as 3 and becomes 0x3000 after two shifts. The size test
    // keeps the read inside the string.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_space_code_point(c)) return false;
    i += len;
  }
  return true;
}

MenuEntry item(std::string text, std::string id, bool enabled) {
  MenuEntry e;
  e.kind = MenuEntry::Kind::Item;
  e.text = std::move(text);
  e.id = std::move(id);
  e.enabled = enabled;
  return e;
}

// Appends the group's bookmark items (those with an address); answers how
// many were added.
std::size_t add_bookmarks(const BookmarkGroup& g, std::size_t& n, std::vector<MenuEntry>& out) {
  std::size_t added = 0;
  for (const BookmarkItem& b : g.items) {
    if (b.url.empty()) continue;
    // The caller owns the counter and it runs on across groups, so an address listed in two groups
    // still gets two different ids.
    ++n;
    ++added;
    out.push_back(item(b.title, "bm-open:" + std::to_string(n) + ":" + base64_encode(b.url), true));
  }
  return added;
}

}  // namespace

// More lenient than base64_decode_strict: unused bits in a padded group are ignored, so "TR==" and
// "TQ==" both give "M". Padding counts only in the last two places of the last group. Empty text
// gives an empty string, not nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> s{};
    int fill = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        s[k] = 0;
        ++fill;
        continue;
      }
      if (fill > 0) return std::nullopt;  // data after "="
      s[k] = sextet(c);
      if (s[k] < 0) return std::nullopt;
    }
    const unsigned v = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
    out += static_cast<char>((v >> 16) & 0xff);
    if (fill < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (fill < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// Doubles each ampersand, the usual escape in menus that take a single one as an access key
// marker: "A&B" becomes "A&&B". Apply it once per label, as a second pass would double them again.
std::string menu_label_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += '&';
    out += c;
  }
  return out;
}

std::vector<MenuEntry> build_bookmarks_menu(const BrowserBookmarksMenuArgs& args) {
  std::vector<MenuEntry> menu;
  menu.push_back(item("收藏当前页", "bm-add:" + base64_encode(args.mode) + ":" + base64_encode(args.currentUrl),
                      !is_blank(args.currentUrl)));
  MenuEntry sep;
  sep.kind = MenuEntry::Kind::Separator;
  menu.push_back(sep);

  std::size_t n = 0;
  // With a mode set, the bookmarks of the matching group are listed flat. The loop goes on after a
  // match, so groups sharing an id all contribute; with no match only the add entry and the
  // separator remain.
  if (!args.mode.empty()) {
    for (const BookmarkGroup& g : args.groups) {
      if (g.id != args.mode) continue;
      if (g.items.empty()) {
        menu.push_back(item("这个分组还没有书签", "bm-empty:" + std::to_string(n), false));
      } else {
        add_bookmarks(g, n, menu);
      }
    }
    return menu;
  }
  for (const BookmarkGroup& g : args.groups) {
    MenuEntry sub;
    sub.kind = MenuEntry::Kind::Submenu;
    sub.text = g.name;
    // Testing the number added, not g.items, also gives the placeholder to a group whose bookmarks
    // all lack an address.
    if (add_bookmarks(g, n, sub.children) == 0) {
      sub.children.push_back(item("（空）", "bm-empty:" + std::to_string(n), false));
    }
    menu.push_back(std::move(sub));
  }
  return menu;
}

std::optional<PageEvent> bookmark_pick_event(std::string_view id) {
  constexpr std::string_view kOpen = "bm-open:";
  constexpr std::string_view kAdd = "bm-add:";
  if (id.substr(0, kOpen.size()) == kOpen) {
    // The running number before the colon only keeps ids distinct; it is skipped and the address
    // alone decides what opens.
    const std::string_view rest = id.substr(kOpen.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto url = base64_decode(rest.substr(colon + 1));
    if (!url) return std::nullopt;
    // The decoded bytes may be any sequence, and nlohmann::json throws when it serializes invalid
    // UTF-8, hence the conversion.
    return PageEvent{"qlm-bookmark-open", nlohmann::json{{"url", lossy_utf8(*url)}}};
  }
  if (id.substr(0, kAdd.size()) == kAdd) {
    const std::string_view rest = id.substr(kAdd.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto group = base64_decode(rest.substr(0, colon));
    auto url = base64_decode(rest.substr(colon + 1));
    if (!group || !url) return std::nullopt;
    return PageEvent{"qlm-bookmark-add", nlohmann::json{{"url", lossy_utf8(*url)}, {"groupId", lossy_utf8(*group)}}};
  }
  // Ids of other menu entries end here, the disabled "bm-empty:" ones among them.
  return std::nullopt;
}

}  // namespace orvelle
