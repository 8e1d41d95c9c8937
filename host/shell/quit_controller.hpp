// The orderly quit: the page is asked to write what it holds, and the
// program ends once it has. When the page could not put everything on disk
// (a full or read-only data directory) the program does not end silently:
// the user is asked (orvelle/quit_flow.hpp decides and words it) whether to
// try again, to save the unsaved boards and results into a folder, to quit
// anyway or not to quit. A terminate signal with no window shown retries a
// bounded number of times and then ends, writing the loss to the log.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "orvelle/command.hpp"
#include "orvelle/quit_flow.hpp"

class QMessageBox;
class QWidget;

namespace orvelle::shell {

class QuitController : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    // An event to the main page.
    std::function<void(const QString& name, const orvelle::json& payload)> send;
    // The main window (may be null).
    std::function<QWidget*()> main_window;
    // Saves the windows' geometry and ends the program; `answered` false
    // means the page is stuck and its process is ended first. `what` is the
    // quit's last line in the log.
    std::function<void(bool answered, const char* what)> finish;
    // One step of the quit, for the log.
    std::function<void(const char* what)> log;
    // A folder the user picked in the host's folder dialog (the page may
    // then grant and write it).
    std::function<void(const std::string& dir)> note_picked_folder;
  };

  // How long a quit waits for the page to take up its flush request (a page
  // that does not is stuck, a script in an endless loop, say), how long for
  // a flush that has begun (a flush waiting on a host call that never
  // returns must not keep the program from ending), and for a save into a
  // folder. The first wait is generous: a page still busy with a large
  // board on a loaded machine can take seconds to reach the request, and
  // ending it as stuck would drop the edits it holds.
  static constexpr int kFlushAnswerWaitMs = 10000;
  static constexpr int kRunningFlushWaitMs = 20000;
  static constexpr int kSaveAnswerWaitMs = 120000;

  QuitController(std::atomic<bool>& quitting, Hooks hooks, QObject* parent = nullptr);

  // A quit asked for. Answers false when one is under way already (its
  // question, if open, comes to the front).
  bool request(orvelle::QuitTrigger trigger);

  // The page's answers.
  void on_flush_started(const orvelle::json& payload);
  void on_flush_done(const orvelle::json& payload);
  void on_save_done(const orvelle::json& payload);

 private:
  void start_round();
  bool current(const orvelle::json& payload, int id) const;
  void ask(const std::string& note);
  void pick_folder();
  void end(bool answered, const char* what);
  void end_with_loss(const char* how);
  void stay();
  bool window_shown() const;
  const char* how() const;

  std::atomic<bool>& quitting_;
  Hooks hooks_;
  orvelle::QuitTrigger trigger_ = orvelle::QuitTrigger::Menu;
  int round_ = 0;           // flush requests of this program, the current one's id
  int attempts_ = 0;        // flush requests of the current quit
  bool started_ = false;    // the current flush has begun
  bool answered_ = false;   // the current flush has answered
  int save_round_ = 0;      // saves into a folder, the current one's id
  bool saving_ = false;
  bool ended_ = false;
  orvelle::FlushReport last_;
  QPointer<QMessageBox> question_;
};

}  // namespace orvelle::shell
