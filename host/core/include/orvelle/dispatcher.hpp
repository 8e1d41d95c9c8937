// invoke_handler: recognises the host's command names, decodes arguments key
// by key and runs each body synchronously or as a task.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "orvelle/command.hpp"
#include "orvelle/command_bodies.hpp"
#include "orvelle/host_api.hpp"

namespace orvelle {

class Dispatcher {
 public:
  // `host`, `executor` and the dispatcher itself must outlive every task the
  // dispatcher starts.
  Dispatcher(HostApi& host, Executor& executor, CommandBodies bodies = core_bodies())
      : host_(host), executor_(executor), bodies_(std::move(bodies)) {}

  // Handles one invocation. Returns false when the name is not a command
  // (the caller then answers "Command <name> not found" itself); nothing is
  // allocated in that case. When it returns true, `respond` is called exactly
  // once: before return for synchronous commands, later from a task of the
  // executor for asynchronous ones (their arguments are decoded in the task).
  bool invoke(std::string_view name, const json& args, const Responder& respond);

  // The same, with the not-found answer included.
  void handle(std::string_view name, const json& args, const Responder& respond);

  const CommandBodies& bodies() const noexcept { return bodies_; }

 private:
  HostApi& host_;
  Executor& executor_;
  CommandBodies bodies_;
};

// Number of host commands.
inline constexpr std::size_t kCommandCount = 28;

// Position of a command name in the command table, or nullopt. Matches by
// byte length first, then compares the bytes of the names of that length.
std::optional<std::size_t> match_command(std::string_view name) noexcept;

// Name and run kind of the command at a position of the table.
std::string_view command_name(std::size_t index) noexcept;
RunKind command_kind(std::size_t index) noexcept;

// The run kind of a known command; false for an unknown name.
bool command_run_kind(std::string_view name, RunKind* out);

// "Command <name> not found".
std::string command_not_found_text(std::string_view name);

}  // namespace orvelle
