#pragma once
// The WebSocket tracker browsers use (npm bittorrent-tracker, installed by
// scripts/install-deps.sh under tools/ws-tracker), run by node on
// 127.0.0.1 for the length of a test.

#include <memory>
#include <string>

#include "e2e/test_process.h"

namespace brindlemo::testing {

class RealWsTracker {
 public:
  // Starts the server; on failure Error() says why (node or the package
  // missing, or the server not starting) and the test must fail with it.
  RealWsTracker();
  bool ok() const { return !url_.empty(); }
  const std::string& Error() const { return error_; }
  // ws://127.0.0.1:<port>
  const std::string& Url() const { return url_; }
  std::string Stderr() { return server_ ? server_->Stderr() : ""; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string url_;
  std::string error_;
};

}  // namespace brindlemo::testing
