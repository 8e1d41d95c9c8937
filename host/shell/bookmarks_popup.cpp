#include "bookmarks_popup.hpp"

#include <QAction>
#include <QCursor>
#include <memory>
#include <vector>

#include "shell_host.hpp"

namespace orvelle::shell {

void fill_menu(QMenu* menu, const std::vector<orvelle::MenuEntry>& entries) {
  using Kind = orvelle::MenuEntry::Kind;
  for (const orvelle::MenuEntry& e : entries) {
    const QString text = QString::fromStdString(orvelle::menu_label_text(e.text));
    switch (e.kind) {
      case Kind::Separator:
        menu->addSeparator();
        break;
      case Kind::Submenu: {
        // Filled when first opened: a menu of many groups shows at once,
        // and only the groups the user opens cost their items.
        QMenu* sub = menu->addMenu(text);
        auto children = std::make_shared<std::vector<orvelle::MenuEntry>>(e.children);
        QObject::connect(sub, &QMenu::aboutToShow, sub, [sub, children] {
          if (!sub->isEmpty()) return;
          fill_menu(sub, *children);
        });
        break;
      }
      case Kind::Item: {
        QAction* a = menu->addAction(text);
        a->setData(QString::fromStdString(e.id));
        a->setEnabled(e.enabled);
        break;
      }
    }
  }
}

orvelle::Body<orvelle::BrowserBookmarksMenuArgs> bookmarks_menu_body() {
  return [](orvelle::HostApi& api, const orvelle::BrowserBookmarksMenuArgs& args) -> orvelle::CommandResult {
    auto& host = static_cast<ShellHost&>(api);
    // Built here, on the task's thread; only the widgets are made on the loop.
    auto entries = std::make_shared<std::vector<orvelle::MenuEntry>>(orvelle::build_bookmarks_menu(args));
    auto error = std::make_shared<std::string>();
    ShellHost* hp = &host;
    const bool ran = run_on_gui_and_wait([hp, entries, error] {
      QWidget* main = hp->main_window();
      if (!main) {
        *error = "主窗口不存在";
        return;
      }
      auto* menu = new QMenu(main);
      menu->setAttribute(Qt::WA_DeleteOnClose);
      fill_menu(menu, *entries);
      // Submenus' picks reach the top menu's signal too.
      QObject::connect(menu, &QMenu::triggered, menu, [hp](QAction* a) {
        if (auto ev = orvelle::bookmark_pick_event(a->data().toString().toStdString())) {
          hp->emit_to_main_page(ev->name, ev->payload);
        }
      });
      menu->popup(QCursor::pos());
    });
    if (!ran) return orvelle::CommandResult::failure("应用正在退出");
    if (!error->empty()) return orvelle::CommandResult::failure(*error);
    return orvelle::CommandResult::success(true);
  };
}

}  // namespace orvelle::shell
