// Entry point: builds the application, runs the command line on a task of
// its own and ends the process with the first exit code the application
// sends. Nothing else runs on the way out: the stop sequence belongs to the
// interrupt handler, which runs it before it sends its code.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#if defined(__GLIBC__)  // defined by the headers above
#include <malloc.h>
#endif

#include "client/app/cli.h"
#include "client/app/client_app.h"
#include "utils/log.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Piece buffers (1 MiB and more) come and go at the transfer's pace on
  // several threads. Above this size they are mapped and unmapped, so a
  // freed one goes back to the system; the allocator's own moving threshold
  // would keep them in per-thread heaps instead (an encrypted seeder held
  // twice the memory it used). The engine's receive buffers (at most
  // 512 KiB, engine_settings.cpp) stay below it, in the heaps.
  mallopt(M_MMAP_THRESHOLD, 960 * 1024);
  // Fixing the threshold also fixes when a heap gives its free top back,
  // at 128 KiB: the engine's receive buffer, reallocated as it grows and
  // shrinks with the reads, then landed on fresh pages again and again,
  // and faulting them in cost the network thread more than the socket
  // reads themselves.
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
#endif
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
