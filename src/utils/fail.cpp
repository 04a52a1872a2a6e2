/*
 * Reports an error with the call stack, then either ends the process or returns to the caller.
 */
#include "utils/fail.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>

#include "utils/log.h"

namespace brindlemo::utils {

void WriteStackTrace() {
  // Deep enough for any start-up path; deeper frames are runtime start-up.
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // The trace goes straight to the descriptor, so text still buffered in stderr must leave first
  // to keep the output in order.
  std::fflush(stderr);
  static constexpr char kHeader[] = "stack trace:\n";
  ssize_t ignored = ::write(STDERR_FILENO, kHeader, sizeof(kHeader) - 1);
  (void)ignored;
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void FailOnError(const std::optional<Error>& err, std::string_view context) {
  if (!err) return;
  WriteStackTrace();
  Log().Fatalf("{}: {}", context, err->Text());
}

void LogIfError(const std::optional<Error>& err) {
  if (!err) return;
  WriteStackTrace();
  Log().Errorf("Error: {}", err->Text());
}

}  // namespace brindlemo::utils
