// invoke_handler: recognises the host's command names, decodes arguments key
// by key and runs each body synchronously or as a task.
#pragma once

#include <string_view>

#include "orvelle/command.hpp"
#include "orvelle/host_api.hpp"

namespace orvelle {

class Dispatcher {
 public:
  Dispatcher(HostApi& host, Executor& executor) : host_(host), executor_(executor) {}

  // Handles one invocation. Returns false when the name is not a command
  // (the caller then answers "Command <name> not found" itself). When it
  // returns true, `respond` is called exactly once: before return for
  // synchronous commands and argument errors, later from a task otherwise.
  bool invoke(std::string_view name, const json& args, const Responder& respond);

  // The same, with the not-found answer included (convenience for shells
  // and tests).
  void handle(std::string_view name, const json& args, const Responder& respond);

 private:
  HostApi& host_;
  Executor& executor_;
};

// Exposed for tests: the run kind of a known command, or nullptr-like false.
bool command_run_kind(std::string_view name, RunKind* out);

}  // namespace orvelle
