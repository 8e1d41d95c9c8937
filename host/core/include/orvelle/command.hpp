// The command channel between the page and the host: names, argument
// decoding and the two ways of running a command body. No GUI types here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvelle/utf8.hpp"

namespace orvelle {

using json = nlohmann::json;

// One answer of a command: a JSON value or an error text.
struct CommandResult {
  bool ok = true;
  json value;
  std::string error;

  static CommandResult success(json v = nullptr) { return {true, std::move(v), {}}; }
  // Kept valid UTF-8: the text travels to the page as a JSON string.
  static CommandResult failure(std::string e) { return {false, nullptr, lossy_utf8(e)}; }
};

// Delivers exactly one answer. May be called from any thread; the shell
// carries it back to the page.
using Responder = std::function<void(CommandResult)>;

enum class RunKind {
  Sync,           // body runs at once on the event-loop thread
  Async,          // body runs as a task on the worker pool
  AsyncBlocking,  // task whose heavy work runs on the blocking pool
};

// Where asynchronous bodies run. The shell backs it with thread pools; tests
// may run tasks inline or on plain threads.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void spawn(std::function<void()> task) = 0;
  virtual void spawn_blocking(std::function<void()> task) = 0;
  // A task on the worker pool that starts only after every task spawned
  // this way before it has ended: commands whose effects must follow the
  // order the page sent them in. Executors that run tasks one by one in
  // order anyway keep this default.
  virtual void spawn_ordered(std::function<void()> task) { spawn(std::move(task)); }
};

}  // namespace orvelle
