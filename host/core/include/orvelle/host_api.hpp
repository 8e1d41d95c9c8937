// What command bodies need of the running application (windows, clipboard,
// dialogs, the page's file-system scope, paths). The shell implements it on
// Qt; unit tests implement it with fakes. Members are added as command
// bodies arrive; a body must not assume more than is declared here.
#pragma once

#include <filesystem>
#include <string>

namespace orvelle {

class HostApi {
 public:
  virtual ~HostApi() = default;

  // The host's per-user configuration folder (created on demand).
  virtual std::filesystem::path config_dir() const = 0;
};

}  // namespace orvelle
