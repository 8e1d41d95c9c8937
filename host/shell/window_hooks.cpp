/*
 * Hands every caller the same record, built on first use.
 */
#include "window_hooks.hpp"

namespace orvelle::shell {

WindowGeomHooks& window_geom_hooks() {
  static WindowGeomHooks hooks;
  return hooks;
}

}  // namespace orvelle::shell
