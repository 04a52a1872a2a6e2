#pragma once
// Process logging set-up for the command line and the manager.
//
// InitClientLogging builds a new logger generation and installs it as the
// package logger; entries derived before keep the initial logger (standard
// error, info, never the log file). The new logger's own output goes
// nowhere; every line leaves through a hook:
//   - the log file (if a path is given): panic..debug, plain key=value lines
//     with microsecond time stamps, rotated at 10 MB with one gzip backup;
//   - console A: panic..warning to standard error;
//   - console B: info to standard output, or with `verbose` trace, debug and
//     info with time stamp and caller location.
// Console lines are coloured, carry the level name in full and first erase
// an active progress bar line.
//
// The level is debug, info when CI is exactly "true", then LOG_LEVEL when it
// names a level. Call InitClientLogging once, on the start-up thread, before
// other threads log; later calls do nothing.

#include <cstdint>
#include <memory>
#include <string>

#include "utils/log.h"
#include "utils/writer.h"

namespace brindlemo::utils {

// Largest log file before it is rotated.
inline constexpr std::int64_t kLogFileMaxBytes = 10 * 1024 * 1024;

void InitClientLogging(bool verbose, const std::string& logFilePath);

// The caller as the console shows it: no function, and "<base name>:<line>".
CallerText CallerPrettyfier(const CallFrame& frame);

// Sets the logger's level from CI and LOG_LEVEL (see above).
void applyEnvLogLevel(Logger& logger);

// What InitClientLogging builds, with its outputs made explicit so tests can
// build a logger generation without installing it.
struct ClientLoggingOptions {
  bool verbose = false;
  std::string log_file_path;  // empty: no log file
  std::shared_ptr<Writer> stdout_writer;  // console B, before progress-bar awareness
  std::shared_ptr<Writer> stderr_writer;  // console A, likewise
  std::int64_t log_file_max_bytes = kLogFileMaxBytes;
  Clock* clock = nullptr;  // for rotated backup names; real clock when null
};
std::shared_ptr<Logger> NewClientLogger(const ClientLoggingOptions& options);

}  // namespace brindlemo::utils
