#include "tray.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <vector>

namespace orvelle::shell {
namespace {

TEST(AppTray, MenuTextsTooltipAndActions) {
  std::vector<std::string> calls;
  TrayActions actions;
  actions.show = [&] { calls.push_back("show"); };
  actions.hide = [&] { calls.push_back("hide"); };
  actions.quit = [&] { calls.push_back("quit"); };
  AppTray tray(actions);

  EXPECT_EQ(tray.icon()->toolTip(), QString::fromUtf8("星野绘台"));
  EXPECT_FALSE(tray.icon()->icon().isNull());
  EXPECT_EQ(tray.icon()->contextMenu(), tray.menu());

  const QList<QAction*> items = tray.menu()->actions();
  ASSERT_EQ(items.size(), 3);
  const char* labels[] = {"显示主窗口", "隐藏到托盘", "退出"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i]->text(), QString::fromUtf8(labels[i]));
    EXPECT_TRUE(items[i]->isEnabled());
    EXPECT_FALSE(items[i]->isSeparator());
    EXPECT_FALSE(items[i]->isCheckable());
    EXPECT_TRUE(items[i]->shortcut().isEmpty());
    EXPECT_EQ(items[i]->menu(), nullptr);
  }

  // Each item does its one thing; the menu opens only on the right button.
  // A left click shows the window, and so does a second left click soon
  // after it, which Qt reports only as a double click; the right and middle
  // buttons nothing.
  for (QAction* a : items) a->trigger();
  emit tray.icon()->activated(QSystemTrayIcon::Trigger);
  emit tray.icon()->activated(QSystemTrayIcon::Context);
  emit tray.icon()->activated(QSystemTrayIcon::MiddleClick);
  emit tray.icon()->activated(QSystemTrayIcon::DoubleClick);
  tray.on_menu(QStringLiteral("bm-open:1:aGk="));
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "hide", "quit", "show", "show"}));
}

}  // namespace
}  // namespace orvelle::shell
