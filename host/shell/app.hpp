#pragma once

namespace orvelle::shell {

// Builds and runs the application; returns the process exit code.
int run_app(int argc, char** argv);

}  // namespace orvelle::shell
