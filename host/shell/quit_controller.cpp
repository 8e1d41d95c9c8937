/*
 * Runs a quit as a chain of page answers and timers on the event loop, without ever blocking it.
 * request() starts a round that sends the flush request; the answer leads to the end, a later
 * round or a question, whose buttons retry, save into a folder, end with loss or cancel. Rounds
 * and folder saves carry ids, so answers and timers left over from earlier ones can be told apart
 * and ignored. quitting_ belongs to the caller: request() sets it and stay() clears it, while
 * ended_ is set once and stays set.
 */
#include "quit_controller.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace orvelle::shell {

namespace {

constexpr const char* kNoAnswer = "no answer from the page in time; exiting";

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

QuitController::QuitController(std::atomic<bool>& quitting, Hooks hooks, QObject* parent)
    : QObject(parent), quitting_(quitting), hooks_(std::move(hooks)) {}

bool QuitController::request(orvelle::QuitTrigger trigger) {
  // exchange() tests and sets in one step, so of two requests just one starts a round. The other
  // can at most bring the open question to the front.
  if (quitting_.exchange(true)) {
    if (question_) {
      question_->raise();
      question_->activateWindow();
    }
    return false;
  }
  trigger_ = trigger;
  // start_round() raises this to 1. round_ is not reset, so an id from an earlier quit cannot
  // match a round of this one.
  attempts_ = 0;
  start_round();
  return true;
}

const char* QuitController::how() const {
  switch (trigger_) {
    case orvelle::QuitTrigger::Signal:
      return "signal";
    case orvelle::QuitTrigger::Close:
      return "close";
    case orvelle::QuitTrigger::Menu:
      break;
  }
  return "menu";
}

// A missing hook and a null window both count as not shown. Callers rely on this when they call
// hooks_.main_window() after a true answer without checking it again.
bool QuitController::window_shown() const {
  QWidget* w = hooks_.main_window ? hooks_.main_window() : nullptr;
  return w && w->isVisible();
}

void QuitController::start_round() {
  if (ended_) return;
  // The new id makes the timers of earlier rounds stale. A first quit runs round 1; if the user
  // stays, round_ becomes 2, and the next quit runs round 3 with attempts_ back at 1.
  const int id = ++round_;
  ++attempts_;
  started_ = false;
  answered_ = false;
  if (hooks_.log) hooks_.log("asking the page to write what it holds");
  hooks_.send(QStringLiteral("qlm-flush-request"), orvelle::json{{"reason", "exit"}, {"id", id}});
  // A precise timer: the default coarse one may fire up to 5 % early, and
  // the page is promised its full wait.
  QTimer::singleShot(kFlushAnswerWaitMs, Qt::PreciseTimer, this, [this, id] {
    // The timer is not cancelled when the page answers; it checks on firing whether it still
    // matters. A flush that has begun is left to the longer wait set in on_flush_started().
    if (id == round_ && !started_ && !answered_ && quitting_) end(false, kNoAnswer);
  });
}

// An answer without an id, or with a null one, counts as current. For id 4, {"id":4} and {} pass,
// while {"id":3} and {"id":"4"} do not.
bool QuitController::current(const orvelle::json& payload, int id) const {
  if (!quitting_ || ended_) return false;
  if (!payload.is_object()) return true;
  const auto it = payload.find("id");
  if (it == payload.end() || it->is_null()) return true;
  return it->is_number_integer() && it->get<std::int64_t>() == id;
}

void QuitController::on_flush_started(const orvelle::json& payload) {
  if (!current(payload, round_) || started_ || answered_) return;
  // This disarms the first wait. The second one counts from here, so a round may take close to 30
  // seconds before it is given up.
  started_ = true;
  const int id = round_;
  QTimer::singleShot(kRunningFlushWaitMs, Qt::PreciseTimer, this, [this, id] {
    if (id == round_ && !answered_ && quitting_) end(false, kNoAnswer);
  });
}

void QuitController::on_flush_done(const orvelle::json& payload) {
  // started_ is not required, so a page that reports only the result is accepted too. A second
  // result for the same round is dropped, so the next step is decided once.
  if (!current(payload, round_) || answered_) return;
  answered_ = true;
  last_ = orvelle::parse_flush_report(payload);
  const orvelle::QuitStep step = orvelle::next_quit_step(trigger_, window_shown(), attempts_, last_);
  switch (step.kind) {
    case orvelle::QuitStep::Exit:
      // after the event that brought the answer has been handled
      QTimer::singleShot(0, this, [this] { end(true, "the page has written what it holds; exiting"); });
      return;
    case orvelle::QuitStep::RetryLater: {
      const int id = round_;
      QTimer::singleShot(step.delay_ms, this, [this, id] {
        // stay() or another round started during the delay changes round_, and this retry then
        // does nothing.
        if (id == round_ && quitting_) start_round();
      });
      return;
    }
    case orvelle::QuitStep::ExitWithLoss:
      end_with_loss(how());
      return;
    case orvelle::QuitStep::Ask:
      ask({});
      return;
  }
}

void QuitController::ask(const std::string& note) {
  if (ended_) return;
  // The old box is still open here, so it is replaced rather than joined by a second one.
  if (question_) question_->deleteLater();
  QWidget* parent = window_shown() ? hooks_.main_window() : nullptr;
  auto* box = new QMessageBox(parent);
  question_ = box;
  // The box deletes itself on closing; question_ is a QPointer and turns null with it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(QString::fromUtf8(orvelle::kQuitTitle));
  // Board names and reasons come from the page: shown as plain text, never
  // read as markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(QString::fromUtf8(orvelle::kQuitQuestion));
  box->setInformativeText(QString::fromStdString(orvelle::quit_question_details(last_, note)));
  // The informative text has a label of its own, which setInformativeText() creates, so this has
  // to come after that call. The label is looked up by Qt's internal object name and may not be
  // found.
  if (auto* details = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    details->setTextFormat(Qt::PlainText);
    details->setOpenExternalLinks(false);
  }
  QPushButton* retry = box->addButton(QString::fromUtf8(orvelle::kQuitRetry), QMessageBox::AcceptRole);
  QPushButton* save_as = box->addButton(QString::fromUtf8(orvelle::kQuitSaveAs), QMessageBox::ActionRole);
  QPushButton* anyway = box->addButton(QString::fromUtf8(orvelle::kQuitAnyway), QMessageBox::DestructiveRole);
  QPushButton* stay_btn = box->addButton(QString::fromUtf8(orvelle::kQuitStay), QMessageBox::RejectRole);
  box->setDefaultButton(retry);
  // Escape and closing the window count as staying, so neither of them gives up unsaved work.
  box->setEscapeButton(stay_btn);
  connect(box, &QMessageBox::finished, this, [this, box, retry, save_as, anyway](int) {
    // By now question_ may already point to a newer box, which must not be forgotten.
    if (question_ == box) question_ = nullptr;
    const QAbstractButton* chosen = box->clickedButton();
    if (chosen == retry) {
      start_round();
    } else if (chosen == save_as) {
      pick_folder();
    } else if (chosen == anyway) {
      end_with_loss(how());
    } else {
      stay();
    }
  });
  // open() returns at once and the choice arrives through finished, so page answers and timers
  // keep being handled meanwhile.
  box->open();
  box->raise();
  box->activateWindow();
}

void QuitController::pick_folder() {
  QWidget* parent = window_shown() ? hooks_.main_window() : nullptr;
  auto* dlg = new QFileDialog(parent);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle(QString::fromUtf8(orvelle::kQuitFolderTitle));
  dlg->setFileMode(QFileDialog::Directory);
  dlg->setOption(QFileDialog::ShowDirsOnly, true);
  dlg->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  // Shared by both handlers, which outlive this function, so that the dialog's outcome is acted on
  // once.
  auto done = std::make_shared<bool>(false);
  connect(dlg, &QFileDialog::filesSelected, this, [this, done](const QStringList& files) {
    if (*done) return;
    *done = true;
    if (files.isEmpty()) {
      ask({});
      return;
    }
    // Made absolute and tidied, so /home/u/docs/../boards/ becomes /home/u/boards.
    const std::string dir = QDir::cleanPath(QFileInfo(files.first()).absoluteFilePath()).toStdString();
    // Noted before the event is sent, so the folder is already known when the page starts writing
    // into it.
    if (hooks_.note_picked_folder) hooks_.note_picked_folder(dir);
    const int id = ++save_round_;
    saving_ = true;
    hooks_.send(QStringLiteral("qlm-save-unsaved"), orvelle::json{{"dir", dir}, {"id", id}});
    QTimer::singleShot(kSaveAnswerWaitMs, this, [this, id] {
      // When the wait runs out the question returns with a note that the page did not respond.
      // Clearing saving_ makes on_save_done() ignore an answer that comes later.
      if (!saving_ || id != save_round_ || ended_) return;
      saving_ = false;
      orvelle::SaveReport r;
      r.error = "页面没有回应";
      ask(orvelle::save_failed_note(r));
    });
  });
  connect(dlg, &QFileDialog::rejected, this, [this, done] {
    if (*done) return;
    *done = true;
    ask({});
  });
  dlg->open();
}

void QuitController::on_save_done(const orvelle::json& payload) {
  if (!saving_ || !current(payload, save_round_)) return;
  saving_ = false;
  const orvelle::SaveReport r = orvelle::parse_save_report(payload);
  // For any step other than Exit the question comes back with the reason; last_ still holds the
  // flush report that its details are built from.
  if (orvelle::after_save_step(r).kind == orvelle::QuitStep::Exit) {
    log_line(std::string("[orvelle] quit (") + how() + "): what could not be saved to the data directory was saved into a folder (" +
             std::to_string(r.files) + " files)");
    QTimer::singleShot(0, this, [this] { end(true, "what the data directory refused is saved into a folder; exiting"); });
    return;
  }
  ask(orvelle::save_failed_note(r));
}

void QuitController::end_with_loss(const char* how_text) {
  log_line(orvelle::quit_loss_line(last_, how_text));
  // Deferred to the next turn of the event loop, so the box's finished handler has returned before
  // the program is taken down. The loss is logged before that.
  QTimer::singleShot(0, this, [this] { end(true, "exiting without what the data directory refused"); });
}

// Raising round_ turns pending timers and late flush answers stale, and clearing quitting_ lets
// the next request() through.
void QuitController::stay() {
  // Not quitting after all: the program goes on as before, and a later
  // quit starts again from the flush.
  ++round_;
  saving_ = false;
  quitting_ = false;
}

void QuitController::end(bool answered, const char* what) {
  if (ended_) return;
  // Set before finish() runs, so a further call, even one made from inside it, does nothing and
  // the first reason stands.
  ended_ = true;
  if (question_) question_->deleteLater();
  hooks_.finish(answered, what);
}

}  // namespace orvelle::shell
