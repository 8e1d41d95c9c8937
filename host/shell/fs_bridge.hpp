// The page's file system: every path is checked against the run-time scope
// that only the host's grant commands widen.
#pragma once

#include <string>
#include <vector>

#include "bridge_input.hpp"
#include "orvelle/command.hpp"
#include "shell_host.hpp"

namespace orvelle::shell {

orvelle::CommandResult handle_fs(ShellHost& host, const FsCall& call);

// Paths returned by the host's own dialogs (the only ones grant commands
// accept besides the data directory).
void note_dialog_result(ShellHost& host, const std::vector<std::string>& paths, bool folder_pick, bool save);

// The page's HTTP client allow-list (every redirect is checked again).
bool http_url_allowed(const std::string& url, std::string* refusal);

}  // namespace orvelle::shell
