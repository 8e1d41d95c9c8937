// Ending the program when the page could not write what it holds: the
// decision after each flush the quit asks for, and the texts of the question
// the user is asked. The page says what is not on disk; everything it sends
// is checked and bounded here before any of it is shown. No GUI types.
//
// The quit ("退出" in the tray, a terminate signal, a close with no tray to
// hide in) asks the page to flush. A flush that wrote everything ends the
// program. One that did not never ends it silently: the user is asked
// whether to try again, to save the unsaved boards and results into a
// folder of their choice, or to quit anyway (or not to quit). A terminate
// signal while no window is shown has nobody to ask: the flush is tried
// again a bounded number of times, and the program then ends with the loss
// written to its log.
#pragma once

#include <string>
#include <vector>

#include "orvelle/command.hpp"

namespace orvelle {

// What the page answered to a flush (its "qlm-flush-done" payload).
struct FlushReport {
  bool ok = false;
  std::vector<std::string> boards;  // names of boards not on disk, at most kListedBoards
  int more_boards = 0;              // boards beyond the listed ones
  int results = 0;                  // shown results whose board write is not on disk
  bool other = false;               // other data (settings, libraries, gallery) not on disk
  std::string error;                // why the data directory refused the writes (one line)
};

inline constexpr std::size_t kListedBoards = 8;
inline constexpr std::size_t kNameChars = 60;
inline constexpr std::size_t kErrorChars = 300;

// Never throws: whatever does not have the expected shape counts as absent,
// and a payload without `ok` true is a failed flush.
FlushReport parse_flush_report(const json& payload);

// What the page answered to "save the unsaved into this folder".
struct SaveReport {
  bool ok = false;
  int files = 0;   // files written
  int failed = 0;  // files that could not be written (or images not fetched)
  std::string error;
};
SaveReport parse_save_report(const json& payload);

enum class QuitTrigger { Menu, Signal, Close };

struct QuitStep {
  enum Kind { Exit, Ask, RetryLater, ExitWithLoss };
  Kind kind = Exit;
  int delay_ms = 0;  // RetryLater: when to ask for the next flush
};

// Attempts and pace of the retries of a terminate signal with no window.
inline constexpr int kSignalRetries = 15;
inline constexpr int kSignalRetryMs = 2000;

// The step after a flush answered. `attempts`: flushes asked for so far in
// this quit (1 after the first). `window_shown`: the main window is on
// screen (someone can be asked).
QuitStep next_quit_step(QuitTrigger trigger, bool window_shown, int attempts, const FlushReport& report);

// The step after the page answered a save into a folder: Exit when every
// file was written, else Ask again.
QuitStep after_save_step(const SaveReport& report);

// Texts of the question (Chinese, as the program's other questions).
inline constexpr const char* kQuitTitle = "退出星野绘台";
inline constexpr const char* kQuitRetry = "重试保存(&R)";
inline constexpr const char* kQuitSaveAs = "另存到文件夹(&S)…";
inline constexpr const char* kQuitAnyway = "仍然退出(&Q)";
inline constexpr const char* kQuitStay = "取消(&C)";
inline constexpr const char* kQuitFolderTitle = "选择保存未保存内容的文件夹";

// The question's main line, and its details: what is not saved and why.
// `note` (may be empty) is said first: the outcome of a save into a folder
// that did not work out.
inline constexpr const char* kQuitQuestion = "资料目录现在无法写入，有内容尚未保存。现在退出，这些内容将会丢失。";
std::string quit_question_details(const FlushReport& report, const std::string& note);
// The note after a save into a folder that did not write everything.
std::string save_failed_note(const SaveReport& report);

// One line for the log: what the program ended without saving.
std::string quit_loss_line(const FlushReport& report, const char* how);

}  // namespace orvelle
