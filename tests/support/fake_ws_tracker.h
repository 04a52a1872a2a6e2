#pragma once
// A scripted WebSocket tracker for tests: listens on 127.0.0.1, records
// every text frame a client sends and lets the test answer, send anything
// it likes, or drop the connection. Runs its own thread; every method is
// safe from the test's thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace brindlemo::testing {

class FakeWsTracker {
 public:
  FakeWsTracker();
  ~FakeWsTracker();

  std::string Url() const;  // ws://127.0.0.1:<port>/announce
  // Connections accepted so far.
  int Accepted() const;
  // The next frame received (any connection), or nothing by the deadline.
  std::optional<std::string> Next(std::chrono::milliseconds within = std::chrono::seconds(10));
  // Sends a text frame on the newest connection.
  void Send(const std::string& text);
  // Closes every open connection (the listener stays).
  void DropConnections();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brindlemo::testing
