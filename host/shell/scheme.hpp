// Serves the page files compiled into the program under the app's own scheme.
#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace orvelle::shell {

// Registers the scheme (secure, CORS-enabled). Must run before the
// application object exists.
void register_app_scheme();

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace orvelle::shell
