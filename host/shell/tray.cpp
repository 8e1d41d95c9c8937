#include "tray.hpp"

#include <QAction>
#include <QApplication>
#include <QIcon>

#include "app_config.hpp"

namespace orvelle::shell {

AppTray::AppTray(TrayActions actions, QObject* parent) : QObject(parent), actions_(std::move(actions)) {
  // The menu has no parent widget: it must outlive a hidden main window.
  menu_ = new QMenu();
  struct Item {
    const char* id;
    const char* label;
  };
  for (const Item& it : {Item{"show", "显示主窗口"}, Item{"hide", "隐藏到托盘"}, Item{"quit", "退出"}}) {
    QAction* a = menu_->addAction(QString::fromUtf8(it.label));
    a->setData(QString::fromLatin1(it.id));
  }
  connect(menu_, &QMenu::triggered, this, [this](QAction* a) { on_menu(a->data().toString()); });

  QIcon image = QApplication::windowIcon();
  if (image.isNull()) image = QIcon(QStringLiteral(":/shell/tray.png"));
  icon_ = new QSystemTrayIcon(image, this);
  icon_->setToolTip(QString::fromUtf8(kMainTitle));
  icon_->setContextMenu(menu_);
  // The right button opens the menu (Qt does that itself); every left
  // click brings the window back. A left click that follows another one
  // within the double-click time is reported only as a double click, not as
  // a click: it counts as the click it is (a window hidden since the first
  // one would otherwise stay hidden).
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    const bool left_click = reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick;
    if (left_click && actions_.show) actions_.show();
  });
  icon_->show();
}

AppTray::~AppTray() {
  icon_->hide();
  delete menu_;
}

void AppTray::on_menu(const QString& id) {
  if (id == QLatin1String("show")) {
    if (actions_.show) actions_.show();
  } else if (id == QLatin1String("hide")) {
    if (actions_.hide) actions_.hide();
  } else if (id == QLatin1String("quit")) {
    if (actions_.quit) actions_.quit();
  }
}

}  // namespace orvelle::shell
