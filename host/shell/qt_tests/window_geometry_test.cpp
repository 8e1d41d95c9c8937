/*
 * Checks which windows leave a geometry file behind and what it holds, using a normal, a hidden, a
 * maximised and an unlabelled window. It then checks that a destroyed window can no longer be
 * found by its label.
 */
#include "window_geometry.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace orvelle::shell {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing geometry file fails the
// comparison instead of stopping the test.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// At exit every labelled window still open writes its own file; a maximised
// one keeps what it had; windows without a label write nothing.
TEST(WindowGeometry, ExitSavesEveryLabelledWindow) {
  std::string tmpl = (fs::temp_directory_path() / "orvelle-geom-XXXXXX").string();
  // mkdtemp() replaces the X's in place, so tmpl holds the real folder name only after this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  set_geometry_folder(dir);

  auto main = std::make_unique<QWidget>();
  set_window_label(main.get(), QStringLiteral("main"));
  main->setGeometry(100, 50, 1400, 900);
  main->show();
  auto browser = std::make_unique<QWidget>();
  set_window_label(browser.get(), QStringLiteral("browser"));
  browser->setGeometry(300, 200, 1200, 820);
  browser->show();
  browser->hide();  // hidden windows are still open
  auto extra = std::make_unique<QWidget>();
  set_window_label(extra.get(), QStringLiteral("side"));
  extra->show();
  extra->showMaximized();
  auto plain = std::make_unique<QWidget>();
  plain->show();
  // Lets the queued show and state changes take effect before the geometry is saved.
  QApplication::processEvents();

  save_all_labelled_windows();
  // The outer (frame) position and the inner size.
  auto expect_file = [&](const char* name, QWidget* w, int iw, int ih) {
    // The position is read back because the window system may have moved the window or added a
    // frame; the inner size must be the one set above.
    const QRect f = w->frameGeometry();
    EXPECT_EQ(read(dir / name), "{\"x\":" + std::to_string(f.x()) + ",\"y\":" + std::to_string(f.y()) +
                                    ",\"w\":" + std::to_string(iw) + ",\"h\":" + std::to_string(ih) + "}");
  };
  expect_file("window-geom.json", main.get(), 1400, 900);
  expect_file("browser-geom.json", browser.get(), 1200, 820);
  // This window was maximised and had no earlier file to keep, so none appears.
  EXPECT_FALSE(fs::exists(dir / "side-geom.json"));
  int files = 0;
  // Counting every entry also catches a file written under an unexpected name, for instance by the
  // unlabelled window.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 2);
  EXPECT_EQ(find_labelled_window(QStringLiteral("browser")), browser.get());
  // The lookup must forget a destroyed window, or it would hand out a dangling pointer.
  browser.reset();
  EXPECT_EQ(find_labelled_window(QStringLiteral("browser")), nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvelle::shell
