#include "quit_controller.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace orvelle::shell {
namespace {

// Runs the event loop until `done` holds; a minute only a hang reaches.
bool spin_until(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > 60000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QMessageBox* question() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  }
  return nullptr;
}

QPushButton* button(QMessageBox* box, const char* text) {
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == QString::fromUtf8(text)) return qobject_cast<QPushButton*>(b);
  }
  return nullptr;
}

// Presses "另存到文件夹" on the question and answers the folder dialog it
// opens with `dir`, as the user's pick; false when no dialog came.
bool pick_folder(QMessageBox* box, const QString& dir) {
  button(box, "另存到文件夹(&S)…")->click();
  QWidget* dialog = nullptr;
  if (!spin_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (w->isVisible() && w->windowTitle() == QString::fromUtf8("选择保存未保存内容的文件夹")) dialog = w;
        }
        return dialog != nullptr;
      })) {
    return false;
  }
  // the folder chosen as the dialog answers it, and the dialog gone
  QMetaObject::invokeMethod(dialog, "filesSelected", Q_ARG(QStringList, QStringList{dir}));
  dialog->close();
  return true;
}

// A controller over recorded hooks, with a main window that is shown.
struct Rig {
  std::atomic<bool> quitting{false};
  std::vector<std::pair<std::string, orvelle::json>> sent;
  std::vector<std::string> finished;
  std::vector<std::string> picked;
  QWidget window;
  QuitController quit;

  Rig()
      : quit(quitting, QuitController::Hooks{
                           [this](const QString& n, const orvelle::json& p) { sent.emplace_back(n.toStdString(), p); },
                           [this] { return &window; },
                           [this](bool answered, const char* what) { finished.push_back(std::string(answered ? "answered: " : "stuck: ") + what); },
                           nullptr,
                           [this](const std::string& dir) { picked.push_back(dir); },
                       }) {
    window.resize(400, 300);
    window.show();
  }

  int last_id() const { return sent.empty() ? 0 : sent.back().second.value("id", 0); }
  void answer(orvelle::json payload) {
    quit.on_flush_started({{"id", last_id()}});
    quit.on_flush_done(std::move(payload));
  }
};

const orvelle::json kRefused = orvelle::json::parse(R"({"ok":false,"unsaved":{"boards":["<b>海报</b>"],"results":16,"error":"EROFS"}})");

TEST(QuitController, AFlushThatWroteEverythingEndsTheProgram) {
  Rig r;
  EXPECT_TRUE(r.quit.request(orvelle::QuitTrigger::Menu));
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].first, "qlm-flush-request");
  EXPECT_EQ(r.sent[0].second, (orvelle::json{{"reason", "exit"}, {"id", 1}}));
  // a second quit meanwhile asks nothing more
  EXPECT_FALSE(r.quit.request(orvelle::QuitTrigger::Signal));
  r.answer({{"ok", true}, {"id", 1}});
  ASSERT_TRUE(spin_until([&] { return !r.finished.empty(); }));
  EXPECT_EQ(r.finished, (std::vector<std::string>{"answered: the page has written what it holds; exiting"}));
  EXPECT_EQ(question(), nullptr);
}

// A refused flush asks; the page's words are shown as they are (never as
// markup); an answer of an earlier round counts for nothing; "重试保存" asks
// the page again and a flush that then writes everything ends the program.
TEST(QuitController, ARefusedFlushAsksAndRetryAsksThePageAgain) {
  Rig r;
  r.quit.request(orvelle::QuitTrigger::Menu);
  r.answer(kRefused);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(spin_until([&] { return (box = question()) != nullptr; }));
  EXPECT_TRUE(r.finished.empty());
  EXPECT_TRUE(r.quitting);
  EXPECT_EQ(box->windowTitle(), QString::fromUtf8("退出星野绘台"));
  auto* details = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->textFormat(), Qt::PlainText);
  EXPECT_TRUE(details->text().contains(QString::fromUtf8("「<b>海报</b>」")));
  EXPECT_TRUE(details->text().contains(QString::fromUtf8("已生成并显示的图片 16 张")));
  button(box, "重试保存(&R)")->click();
  ASSERT_TRUE(spin_until([&] { return r.sent.size() == 2; }));
  EXPECT_EQ(r.last_id(), 2);
  r.quit.on_flush_done({{"ok", true}, {"id", 1}});
  QApplication::processEvents();
  EXPECT_TRUE(r.finished.empty());
  r.answer({{"ok", true}, {"id", 2}});
  ASSERT_TRUE(spin_until([&] { return !r.finished.empty(); }));
  EXPECT_EQ(r.finished[0], "answered: the page has written what it holds; exiting");
}

TEST(QuitController, QuitAnywayEndsAndCancelGoesOnAsBefore) {
  {
    Rig r;
    r.quit.request(orvelle::QuitTrigger::Close);
    r.answer(kRefused);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spin_until([&] { return (box = question()) != nullptr; }));
    button(box, "仍然退出(&Q)")->click();
    ASSERT_TRUE(spin_until([&] { return !r.finished.empty(); }));
    EXPECT_EQ(r.finished[0], "answered: exiting without what the data directory refused");
  }
  {
    Rig r;
    r.quit.request(orvelle::QuitTrigger::Menu);
    r.answer(kRefused);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spin_until([&] { return (box = question()) != nullptr; }));
    button(box, "取消(&C)")->click();
    ASSERT_TRUE(spin_until([&] { return !r.quitting; }));
    EXPECT_TRUE(r.finished.empty());
    // a late answer of the dropped quit ends nothing; a new quit starts over
    r.quit.on_flush_done({{"ok", true}, {"id", 1}});
    QApplication::processEvents();
    EXPECT_TRUE(r.finished.empty());
    EXPECT_TRUE(r.quit.request(orvelle::QuitTrigger::Menu));
    r.answer({{"ok", true}, {"id", r.last_id()}});
    ASSERT_TRUE(spin_until([&] { return !r.finished.empty(); }));
  }
}

// "另存到文件夹": a folder the save wrote everything into ends the program; a
// save that did not asks again, saying what went wrong.
TEST(QuitController, SaveIntoAFolder) {
  Rig r;
  r.quit.request(orvelle::QuitTrigger::Menu);
  r.answer(kRefused);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(spin_until([&] { return (box = question()) != nullptr; }));
  ASSERT_TRUE(pick_folder(box, QStringLiteral("/tmp/qlm-rescue")));
  ASSERT_TRUE(spin_until([&] { return !r.sent.empty() && r.sent.back().first == "qlm-save-unsaved"; }));
  EXPECT_EQ(r.picked, (std::vector<std::string>{"/tmp/qlm-rescue"}));
  const int save_id = r.sent.back().second.value("id", 0);
  EXPECT_EQ(r.sent.back().second.value("dir", ""), "/tmp/qlm-rescue");
  r.quit.on_save_done({{"ok", false}, {"files", 1}, {"failed", 2}, {"error", "EACCES"}, {"id", save_id}});
  box = nullptr;
  ASSERT_TRUE(spin_until([&] { return (box = question()) != nullptr; }));
  EXPECT_TRUE(box->informativeText().startsWith(QString::fromUtf8("另存到文件夹未能完成（已写入 1 个文件，2 个未能写入）：EACCES")));
  EXPECT_TRUE(r.finished.empty());
  ASSERT_TRUE(pick_folder(box, QStringLiteral("/tmp/qlm-rescue")));
  ASSERT_TRUE(spin_until([&] { return r.sent.back().second.value("id", 0) == save_id + 1; }));
  r.quit.on_save_done({{"ok", true}, {"files", 3}, {"failed", 0}, {"id", save_id + 1}});
  ASSERT_TRUE(spin_until([&] { return !r.finished.empty(); }));
  EXPECT_EQ(r.finished[0], "answered: what the data directory refused is saved into a folder; exiting");
}

}  // namespace
}  // namespace orvelle::shell
