// Entry point: builds the application, runs the command line on a task of
// its own and ends the process with the first exit code the application
// sends. Nothing else runs on the way out: the stop sequence belongs to the
// interrupt handler, which runs it before it sends its code.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/cli.h"
#include "client/client_app.h"
#include "utils/log.h"

int main(int argc, char** argv) {
  // A reader of a live manager's output sees each line at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto app = brindlemo::client::CreateApp(std::nullopt);
  std::vector<std::string> args(argv, argv + argc);
  // The driver may block for ever (a manager without argument); the process
  // ends through _Exit below, never by joining it.
  std::thread driver([&app, args] { brindlemo::client::run(*app, args); });
  driver.detach();
  auto code = app->ExitCode.Receive();
  // Flushes standard output, standard error and the log file, then _Exit.
  brindlemo::utils::ExitProcess(code.value_or(1));
}
