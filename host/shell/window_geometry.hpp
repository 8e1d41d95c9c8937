// Remembered geometry of the host's windows on Qt: reading a window's frame
// position and inner size in physical pixels, writing them under the
// window's label, and putting a window back onto a monitor at the next start.
#pragma once

#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

#include "orvelle/window_geom.hpp"

namespace orvelle::shell {

inline constexpr char kLabelProperty[] = "qlmLabel";

// Gives a top-level window its label (property and objectName).
void set_window_label(QWidget* w, const QString& label);
// The open top-level window with that label, or nullptr.
QWidget* find_labelled_window(const QString& label);

// Where geometry files go: the host's configuration folder. Set once.
void set_geometry_folder(const std::filesystem::path& dir);

// The window's frame position and inner size in physical pixels; nothing
// while it is maximised or fullscreen (those are not remembered).
std::optional<orvelle::WindowGeom> window_geometry_now(QWidget* w);
// Writes a geometry read earlier (a window may be hidden in between).
void write_window_geometry(const QString& label, const orvelle::WindowGeom& g);
void save_window_geom(const QString& label);
void restore_window_geom(const QString& label, int min_w, int min_h);
// Every labelled window still open (the exit path).
void save_all_labelled_windows();

// Runs `fn` once the window is first exposed (mapped, and framed when a
// window manager runs), or at once when it already is.
void when_exposed(QWidget* w, std::function<void()> fn);

}  // namespace orvelle::shell
