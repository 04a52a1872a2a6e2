#pragma once
// The last resort for start-up failures that leave nothing to run on, and
// the "log and carry on" counterpart. Both write the call stack to standard
// error first. Safe from any thread.

#include <optional>
#include <string_view>

#include "utils/result.h"

namespace brindlemo::utils {

// Nothing when `err` is empty; otherwise writes the call stack to standard
// error, logs "<context>: <error>" at fatal level and ends the process with
// code 1 through the package logger's exit routine.
void FailOnError(const std::optional<Error>& err, std::string_view context);
inline void FailOnError(const Status& status, std::string_view context) {
  if (!status.ok()) FailOnError(std::optional<Error>(status.error()), context);
}
template <class T>
void FailOnError(const Result<T>& result, std::string_view context) {
  if (!result.ok()) FailOnError(std::optional<Error>(result.error()), context);
}

// Nothing when `err` is empty; otherwise writes the call stack to standard
// error and logs "Error: <error>" at error level.
void LogIfError(const std::optional<Error>& err);
inline void LogIfError(const Status& status) {
  if (!status.ok()) LogIfError(std::optional<Error>(status.error()));
}

// Writes the current call stack to standard error.
void WriteStackTrace();

}  // namespace brindlemo::utils
