/*
 * Checks the Chinese setup of the shell: translation catalogs, default locale and engine language
 * flag, then the edit menu of a text field, then the folder a file dialog opens in. The first test
 * changes process-wide state (an environment variable, the default QLocale, the application's
 * translators), so it puts these back at its end. The other two work on local objects and a
 * temporary folder. An application object must exist before the tests run, since none is created
 * here.
 */
#include "shell_locale.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QMenu>
#include <QTemporaryDir>
#include <QTranslator>
#include <vector>

namespace orvelle::shell {
namespace {

// One UTF-16 unit from 0x4E00 to 0x9FFF is enough. The English source texts have none, so this
// tells a translated string from one that came back unchanged.
bool has_cjk(const QString& s) {
  for (const QChar c : s) {
    if (c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff) return true;
  }
  return false;
}

TEST(ShellLocale, ChineseCatalogsLocaleAndEngineLanguage) {
  const QByteArray saved = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  // A default-constructed QLocale takes on the current default, so it has to be made before
  // install_chinese_locale() changes that default.
  const QLocale before;
  // Qt's own catalogs (Debian: qt6-translations-l10n) for its dialogs and
  // the engine's menus.
  EXPECT_EQ(install_chinese_locale(QCoreApplication::instance()), 2);
  EXPECT_EQ(QLocale().name(), QStringLiteral("zh_CN"));
  // The language switch is added after a space; the flag that was there stays in front.
  EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), QByteArray("--disable-gpu --lang=zh-CN"));
  for (const auto& [context, text] : std::vector<std::pair<const char*, const char*>>{
           {"QFileDialog", "Look in:"}, {"QFileDialog", "File &name:"}, {"QPlatformTheme", "Cancel"}, {"QPlatformTheme", "Save"}}) {
    // translate() returns the source text when no installed catalog has the entry, so a missing
    // catalog shows up as a string without Chinese characters.
    const QString shown = QCoreApplication::translate(context, text);
    EXPECT_TRUE(has_cjk(shown)) << context << " " << text << " → " << shown.toStdString();
  }
  // A language the caller gave stays.
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--lang=fr");
  // With no application there is nothing to install translators on, hence 0.
  EXPECT_EQ(install_chinese_locale(nullptr), 0);
  EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), QByteArray("--lang=fr"));

  // The translators are found as children of the application. Left installed, they would change
  // the texts seen by tests that run later in this process.
  for (QTranslator* t : QCoreApplication::instance()->findChildren<QTranslator*>()) {
    QCoreApplication::removeTranslator(t);
    delete t;
  }
  QLocale::setDefault(before);
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", saved);
}

TEST(ShellLocale, TextFieldMenuInChinese) {
  QMenu menu;
  std::vector<EditCommand> ran;
  EditState st;
  st.can_copy = true;
  st.can_paste = true;
  st.can_select_all = true;
  // Cut is not switched on in the state, so its item has to come out disabled while the other
  // three commands are enabled.
  fill_edit_menu(&menu, st, [&ran](EditCommand c) { ran.push_back(c); });
  const QList<QAction*> a = menu.actions();
  ASSERT_EQ(a.size(), 5);
  EXPECT_EQ(a[0]->text(), QString::fromUtf8("剪切"));
  EXPECT_EQ(a[1]->text(), QString::fromUtf8("复制"));
  EXPECT_EQ(a[2]->text(), QString::fromUtf8("粘贴"));
  EXPECT_TRUE(a[3]->isSeparator());
  EXPECT_EQ(a[4]->text(), QString::fromUtf8("全选"));
  EXPECT_EQ(a[0]->shortcut(), QKeySequence(QKeySequence::Cut));
  EXPECT_FALSE(a[0]->isEnabled());  // nothing selected to cut
  EXPECT_TRUE(a[1]->isEnabled());
  // Triggered in the order paste, select all, cut. A disabled QAction ignores trigger(), so two
  // commands are recorded, not three.
  a[2]->trigger();
  a[4]->trigger();
  a[0]->trigger();  // disabled: nothing runs
  EXPECT_EQ(ran, (std::vector<EditCommand>{EditCommand::Paste, EditCommand::SelectAll}));
}

TEST(ShellLocale, DialogStartFolder) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  QDir root(tmp.path());
  ASSERT_TRUE(root.mkpath("docs"));
  ASSERT_TRUE(root.mkpath("last"));
  ASSERT_TRUE(root.mkpath("given"));
  // "home" is named but not created, so the last case also shows that the home folder is returned
  // without having to exist.
  const QString docs = root.filePath("docs"), last = root.filePath("last"), home = root.filePath("home");
  struct Case {
    QString def, last_dir, documents, want;
  };
  const std::vector<Case> cases = {
      {root.filePath("given/board.qlm.json"), last, docs, root.filePath("given")},  // an absolute default path
      {QStringLiteral("board.qlm.json"), last, docs, last},                        // a bare name: the last folder
      {QStringLiteral("board.qlm.json"), QString(), docs, docs},                   // first time: documents
      {root.filePath("gone/x.json"), QString(), docs, docs},                       // a folder that is not there
      {QString(), root.filePath("removed"), docs, docs},                           // a last folder since removed
      {QString(), QString(), root.filePath("nodocs"), home},                       // no documents folder
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dialog_start_dir(c.def, c.last_dir, c.documents, home), c.want) << c.def.toStdString();
  }
}

}  // namespace
}  // namespace orvelle::shell
