/*
 * Answers requests below /debug/pprof/ with short plain-text replies. ServeProfiling cuts the
 * request path down to a name and picks the reply from it. For the command line it reads the
 * arguments from /proc afresh on each request and passes them through RedactedCommandLine before
 * Plain sends them.
 */
#include "client/localapi/routes_profiling.h"

#include <fstream>
#include <sstream>

namespace brindlemo::client::localapi {

namespace {

// The kernel ends each argument with a NUL, so "a\0b\0" gives "a" and "b" with no empty entry at
// the end. An unreadable file gives an empty list.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string raw = ss.str();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void Plain(utils_web::ResponseWriter& w, int status, const std::string& body) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

const std::vector<std::string>& ProfilingPaths() {
  static const std::vector<std::string> paths = {"/debug/pprof/", "/debug/pprof/cmdline/", "/debug/pprof/profile/",
                                                 "/debug/pprof/symbol/", "/debug/pprof/trace/"};
  return paths;
}

std::string RedactedCommandLine(const std::vector<std::string>& args) {
  std::string out;
  // Carries over to the next argument, because the flag and its value can be separate: "-c", "abc"
  // becomes "-c", "[redacted]".
  bool nextIsToken = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (nextIsToken) {
      a = "[redacted]";
      nextIsToken = false;
    } else if (a == "-c" || a == "--cloud-upload-token") {
      nextIsToken = true;
    } else if (a.rfind("--cloud-upload-token=", 0) == 0) {
      a = "--cloud-upload-token=[redacted]";
    } else if (a.rfind("-c=", 0) == 0) {
      a = "-c=[redacted]";
    } else if (auto hash = a.find('#'); hash != std::string::npos) {
      // Keeps the text up to and including "#", so "x#key" becomes "x#[redacted]".
      a = a.substr(0, hash + 1) + "[redacted]";
    }
    if (i > 0) out += '\0';
    out += a;
  }
  return out;
}

void ServeProfiling(utils_web::ResponseWriter& w, const Request& r) {
  // 13 is the length of "/debug/pprof/". "/debug/pprof/cmdline/" leaves "cmdline/", and the loop
  // below drops the slash. A path without the prefix gives an empty name and so the index.
  std::string name = r.Path.rfind("/debug/pprof/", 0) == 0 ? r.Path.substr(13) : std::string();
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty()) {
    Plain(w, 200,
          "brindlemo manager profiling\n\n"
          "cmdline  the manager's command line (secrets left out)\n"
          "profile  not available: no runtime profiler in this build (use perf record -p <pid>)\n"
          "trace    not available: no execution tracer in this build (use perf trace -p <pid>)\n"
          "symbol   not available: no symbol service in this build (use gdb -p <pid>)\n");
    return;
  }
  if (name == "cmdline") {
    Plain(w, 200, RedactedCommandLine(OwnArguments()));
    return;
  }
  if (name == "profile" || name == "trace" || name == "symbol") {
    Plain(w, 501, name + " is not available: this build has no runtime profiler; use perf or gdb on the manager's "
                         "process instead\n");
    return;
  }
  Plain(w, 404, "Unknown profile\n");
}

}  // namespace brindlemo::client::localapi
