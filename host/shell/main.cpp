#include "app.hpp"
#include "updater.hpp"

int main(int argc, char** argv) {
  const int code = orvelle::shell::run_app(argc, argv);
  // An installed update takes over this process once the application is gone.
  orvelle::shell::exec_pending_restart();
  return code;
}
