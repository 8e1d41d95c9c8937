// The tray icon: the way back to a hidden main window and the place to quit.
#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>

namespace orvelle::shell {

struct TrayActions {
  std::function<void()> show;  // "显示主窗口" and a left click
  std::function<void()> hide;  // "隐藏到托盘"
  std::function<void()> quit;  // "退出"
};

class AppTray : public QObject {
  Q_OBJECT
 public:
  explicit AppTray(TrayActions actions, QObject* parent = nullptr);
  ~AppTray() override;

  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }

  // A menu item by its id ("show", "hide", "quit"); other ids do nothing.
  void on_menu(const QString& id);

 private:
  TrayActions actions_;
  QMenu* menu_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
};

}  // namespace orvelle::shell
