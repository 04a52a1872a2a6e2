#pragma once
// The profiling pages under /debug/pprof/ as far as this program can
// honestly serve them on Linux: the index and the manager's command line
// (with secrets left out). CPU profiles, execution traces and symbol
// look-ups have no runtime profiler behind them here and answer 501 with
// a note on what to use instead; any other profile name answers 404.
//
// The caller-user check happens before, in the server; these pages add no
// CORS headers. Stateless; safe from any thread.

#include <string>
#include <vector>

#include "client/localapi/request.h"
#include "utils_web/http.h"

namespace brindlemo::client::localapi {

// The paths the server mounts (each also takes the paths below it).
const std::vector<std::string>& ProfilingPaths();

// Answers one request below /debug/pprof/.
void ServeProfiling(utils_web::ResponseWriter& w, const Request& r);

// The process's arguments joined by NUL bytes, with the value of a cloud
// upload token flag and the part of a share link after "#" left out.
std::string RedactedCommandLine(const std::vector<std::string>& args);

}  // namespace brindlemo::client::localapi
