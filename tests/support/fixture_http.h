#pragma once
// A tiny blocking HTTP/1.1 server on 127.0.0.1 for tests of outgoing
// requests: it answers each connection with the next scripted response
// (then with the default one) and records every request it read.
//
// Owned by the test; one server thread, stopped and joined by the
// destructor (a response that hangs is woken by the stop). The accessors
// are safe from any thread.

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils_web/http.h"

namespace brindlemo::testing {

struct FixtureResponse {
  int Status = 200;
  // The reason phrase on the status line; empty: the standard one.
  std::string Reason;
  utils_web::Headers Headers;
  std::string Body;
  // Waits before answering (a slow service).
  std::chrono::milliseconds Delay{0};
  // Never answers; the connection stays open until the client gives up or
  // the server stops (a silent service).
  bool Hang = false;
};

struct FixtureRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  utils_web::Headers Headers;
  std::string Body;
};

class FixtureHttpServer {
 public:
  FixtureHttpServer();
  ~FixtureHttpServer();
  FixtureHttpServer(const FixtureHttpServer&) = delete;
  FixtureHttpServer& operator=(const FixtureHttpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Url() const;

  // Answers the next request with `r` (scripted answers are used in order).
  void Enqueue(FixtureResponse r);
  // The answer once the script is used up (default: 200 with "{}").
  void SetDefault(FixtureResponse r);
  std::vector<FixtureRequest> Requests() const;

 private:
  void Serve();
  void Handle(int fd);
  bool WaitReadable(int fd, std::chrono::milliseconds timeout);

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: wakes the server thread to stop
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::deque<FixtureResponse> script_;
  FixtureResponse default_;
  std::vector<FixtureRequest> requests_;
};

}  // namespace brindlemo::testing
