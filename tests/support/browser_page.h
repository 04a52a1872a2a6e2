#pragma once
// What browser tests share: a small HTTP server that serves the test's page
// and takes the page's reports, and headless Chromium (Debian's) on one page.
//
// Owned by the test. PageServer runs its handler on its own thread, one
// request at a time; Chromium's process group ends with the object.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace brindlemo::testing {

// A one-thread HTTP/1.1 server on 127.0.0.1: one request per connection,
// answered by `handler` (method, path without the query, body) -> body.
// "/" is served as HTML, everything else as plain bytes.
class PageServer {
 public:
  using Handler = std::function<std::string(const std::string&, const std::string&, const std::string&)>;
  explicit PageServer(Handler handler);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  // 0 when the server could not listen.
  int Port() const { return port_; }

 private:
  void Serve();
  void Handle(int c);

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Headless Chromium on one page, in a process group of its own so that its
// helpers end with it. Loopback-only namespaces need the two WebRTC flags
// it is started with.
class Chromium {
 public:
  Chromium(const std::string& binary, const std::string& url, const std::string& profile, const std::string& log);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;
  // Empty while running, else how it ended.
  std::string Exited();

 private:
  pid_t pid_ = -1;
};

// The last `max` bytes of a file (a browser's log for a failure message).
std::string TailOfFile(const std::string& path, size_t max = 4000);

}  // namespace brindlemo::testing
