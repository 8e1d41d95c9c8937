// check_update and install_update: the feed and the package over
// QNetworkAccessManager (on the command's own worker thread), the signature
// check and the install folder from core (orvelle/update.hpp), and the
// restart into the new program once the application has left the orderly way.
#pragma once

#include <QString>
#include <functional>

#include "orvelle/command.hpp"
#include "orvelle/command_bodies.hpp"

namespace orvelle::shell {

class Updater {
 public:
  // Delivers a host event to the page (any thread).
  using EventSink = std::function<void(const QString& name, const orvelle::json& payload)>;
  // Starts the application's orderly exit (the page flushes first); called
  // on the event-loop thread.
  using ExitRequest = std::function<void()>;

  Updater(EventSink sink, ExitRequest exit_request);

  // Fills in the two command bodies.
  void install_bodies(orvelle::CommandBodies& bodies);

  orvelle::CommandResult check();
  orvelle::CommandResult install();

  // At start, once this process holds the single instance: removes what an
  // installation cut off by a kill left in the install folder (a partial
  // package can be hundreds of MB).
  static void remove_interrupted_downloads();

  // run_app calls this once its event loop has returned: an installation
  // that waits for the exit may then end its task.
  void event_loop_ended();

 private:
  EventSink sink_;
  ExitRequest exit_request_;
};

// Called by main after the application (and its web engine) is gone: when an
// update was installed, replaces this process with the new program (same
// process id). Should that fail, `current` is switched back and the previous
// program runs instead. Returns only when no restart is pending or both
// failed.
void exec_pending_restart();

}  // namespace orvelle::shell
