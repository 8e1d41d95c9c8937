// Serves the page files compiled into the program under the app's own scheme.
#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace orvelle::shell {

// Registers the scheme (secure, CORS-enabled). Must run before the
// application object exists.
void register_app_scheme();

class FileChannel;

// The page files; under the file prefix the file channel's reads, under
// the plugin prefix the installed plugins' files.
class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AppSchemeHandler(FileChannel* files, QObject* parent) : QWebEngineUrlSchemeHandler(parent), files_(files) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  FileChannel* files_;
};

}  // namespace orvelle::shell
