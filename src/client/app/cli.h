#pragma once
// The command-line driver: parses the command and its flags, sets up logging
// and the environment, and either becomes the manager or hands the request
// to the manager that already runs. Every normal end is an integer sent on
// the application's exit-code channel; a flag that cannot be parsed ends the
// process at once with code 2.
//
// Runs on a task of its own, started by main.

#include <string>
#include <vector>

#include "client/app/cli_flags.h"
#include "client/app/client_app.h"

namespace brindlemo::client {

// The driver, given the full process argument list (program path first).
// Returns after sending an exit code, or without one when the process is to
// stay up as the manager.
void run(ClientApp& app, std::vector<std::string> args);

// The shutdown command; always handles the invocation.
bool doShutdown(ClientApp& app, bool help, const FlagSet& flags, const std::string& envName);

}  // namespace brindlemo::client
