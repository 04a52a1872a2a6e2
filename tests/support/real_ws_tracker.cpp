/*
 * Runs the node tracker server as a child process and learns its address from its output. The
 * constructor finds node on PATH, checks that the npm package is present, starts the server and
 * polls its standard output for the port. It leaves either the URL or the error text set, and ok()
 * is judged by the URL.
 */
#include "support/real_ws_tracker.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

namespace brindlemo::testing {

namespace {

std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The last entry has no colon after it, so end becomes the string's length and start then steps
  // past it, which ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

RealWsTracker::RealWsTracker() {
  std::string node = FindNode();
  if (node.empty()) {
    error_ = "node is not installed: run scripts/install-deps.sh (needs nodejs)";
    return;
  }
  std::string dir = std::string(BRINDLEMO_SOURCE_DIR) + "/tools/ws-tracker";
  if (::access((dir + "/node_modules/bittorrent-tracker").c_str(), F_OK) != 0) {
    error_ = "bittorrent-tracker is not installed in " + dir + ": run scripts/install-deps.sh";
    return;
  }
  server_ = std::make_unique<ChildProcess>(std::vector<std::string>{node, dir + "/server.js"},
                                           std::map<std::string, std::optional<std::string>>{});
  // Node starts slowly on a loaded machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The newline is part of the pattern so that a port number read half-way is not taken as
  // complete.
  std::regex listening("listening (\\d+)\n");
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    std::string out = server_->Stdout();
    if (std::regex_search(out, m, listening)) {
      url_ = "ws://127.0.0.1:" + m[1].str();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "the tracker server did not start: " + server_->Stderr();
}

}  // namespace brindlemo::testing
