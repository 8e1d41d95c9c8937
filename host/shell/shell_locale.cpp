/*
 * Sets up Chinese for Qt and the web engine, fills a text field's menu and picks a file dialog's
 * starting folder. The three functions share no state. The locale setup writes process-wide
 * settings, the default QLocale and an environment variable, so it must run before the engine
 * reads them.
 */
#include "shell_locale.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QTranslator>

namespace orvelle::shell {

int install_chinese_locale(QCoreApplication* app, const QString& directory) {
  const QLocale zh{QString::fromLatin1(kAppLocale)};
  QLocale::setDefault(zh);
  // The engine reads its language once, when it starts; a language the
  // caller put in the flags stands.
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  // Flags already present are kept: "--foo" becomes "--foo --lang=zh-CN".
  if (!flags.contains("--lang=")) {
    if (!flags.isEmpty()) flags += ' ';
    flags += "--lang=";
    flags += kEngineLang;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
  }
  // Without an application object the locale and flags are still set; only the catalogs, which
  // need it as their owner, are skipped.
  if (!app) return 0;
  const QString dir = directory.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : directory;
  int installed = 0;
  for (const char* name : {"qtbase", "qtwebengine"}) {
    auto* t = new QTranslator(app);
    if (t->load(zh, QString::fromLatin1(name), QStringLiteral("_"), dir) && app->installTranslator(t)) {
      ++installed;
    } else {
      delete t;
    }
  }
  return installed;
}

void fill_edit_menu(QMenu* menu, const EditState& state, const std::function<void(EditCommand)>& run) {
  if (!menu) return;
  const auto add = [&](const char* text, QKeySequence::StandardKey key, bool enabled, EditCommand cmd) {
    QAction* a = menu->addAction(QString::fromUtf8(text));
    a->setShortcut(QKeySequence(key));
    a->setShortcutVisibleInContextMenu(true);
    a->setEnabled(enabled);
    // `run` is captured by copy because the action fires after this function has returned.
    QObject::connect(a, &QAction::triggered, menu, [run, cmd] {
      if (run) run(cmd);
    });
  };
  add("剪切", QKeySequence::Cut, state.can_cut, EditCommand::Cut);
  add("复制", QKeySequence::Copy, state.can_copy, EditCommand::Copy);
  add("粘贴", QKeySequence::Paste, state.can_paste, EditCommand::Paste);
  menu->addSeparator();
  add("全选", QKeySequence::SelectAll, state.can_select_all, EditCommand::SelectAll);
}

QString dialog_start_dir(const QString& default_path, const QString& last_dir, const QString& documents,
                         const QString& home) {
  // A relative path such as "a.png" is passed over, since it would resolve against the working
  // folder.
  if (!default_path.isEmpty() && QDir::isAbsolutePath(default_path)) {
    const QString folder = QFileInfo(default_path).absolutePath();
    if (QFileInfo(folder).isDir()) return folder;
  }
  for (const QString& d : {last_dir, documents}) {
    if (!d.isEmpty() && QFileInfo(d).isDir()) return d;
  }
  return home;
}

}  // namespace orvelle::shell
