// One running instance per user: a local socket inside the host's
// configuration folder (owner-only). A second start asks the first to show
// its main window and then ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <functional>
#include <string>

namespace orvelle::shell {

// True when another instance answered: it has been asked to show itself.
bool notify_running_instance(const std::string& socket_path, int timeout_ms = 800);

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(const QString& socket_path, QObject* parent = nullptr);
  // Starts listening; `on_second` runs on the event loop for each later
  // start. False when another instance holds the socket after all (it has
  // been asked to show itself) or the socket cannot be made.
  bool listen(std::function<void()> on_second);

 private:
  QString path_;
  QLocalServer server_;
  std::function<void()> on_second_;
};

}  // namespace orvelle::shell
