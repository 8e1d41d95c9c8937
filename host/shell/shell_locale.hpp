// The application speaks Chinese: Qt's own texts (file dialogs, message
// boxes, the engine's menus in child pages) come from Qt's Chinese
// catalogs, the engine gets the Chinese locale (the labels of a page's
// file input, navigator.language), and the main page's right-click menu is
// the application's own: nothing outside text fields, and cut, copy, paste
// and select-all inside them. File dialogs open in the folder last used,
// else the user's documents, never the process's working folder.
#pragma once

#include <QString>
#include <functional>

class QCoreApplication;
class QMenu;

namespace orvelle::shell {

// The locale of the application and its engine (QLocale::setDefault), set
// before the engine starts.
inline constexpr char kAppLocale[] = "zh_CN";
inline constexpr char kEngineLang[] = "zh-CN";

// Makes Chinese the default locale, adds "--lang=zh-CN" to the engine's
// flags (QTWEBENGINE_CHROMIUM_FLAGS) unless a language is given there, and
// installs the Chinese catalogs of qtbase and qtwebengine found in
// `directory` (Qt's translations folder when empty). Answers how many
// catalogs were installed. Call once the application object exists and
// before the first web-engine profile is made.
int install_chinese_locale(QCoreApplication* app, const QString& directory = QString());

// What the focused text field allows, from the engine's edit flags.
struct EditState {
  bool can_cut = false;
  bool can_copy = false;
  bool can_paste = false;
  bool can_select_all = false;
};
enum class EditCommand { Cut, Copy, Paste, SelectAll };

// The menu of a text field: 剪切, 复制, 粘贴, a separator, 全选; each
// enabled as the field allows; `run` gets the chosen command.
void fill_edit_menu(QMenu* menu, const EditState& state, const std::function<void(EditCommand)>& run);

// Where a file dialog opens: the folder holding an absolute default path
// when it exists, else the folder last used when it exists, else the documents
// folder when it exists, else the home folder.
QString dialog_start_dir(const QString& default_path, const QString& last_dir, const QString& documents,
                         const QString& home);

}  // namespace orvelle::shell
