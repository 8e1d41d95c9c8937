// Geometry of labelled windows, reachable from any window's code without a
// compile dependency on who implements it. Every labelled top-level window
// carries its label in the Qt property `qlmLabel` (and as objectName).
#pragma once

#include <QString>
#include <functional>

namespace orvelle::shell {

struct WindowGeomHooks {
  // Saves the geometry of the window with this label (nothing when it is
  // maximised, fullscreen or gone).
  std::function<void(const QString& label)> save;
  // Puts the window with this label back where it was; call after its first
  // show (the frame exists only once the window is mapped).
  std::function<void(const QString& label, int min_w, int min_h)> restore;
};

// The one process-wide record; its members stay empty until set at start-up.
WindowGeomHooks& window_geom_hooks();

}  // namespace orvelle::shell
