#pragma once
// The local API's HTTP/1.1 server: one listening socket on a loopback
// address, one task per connection (requests on a connection are answered
// in turn), a time limit on reading request headers and none on bodies or
// handlers.
//
// Owned by BrowserInteraction. Listen, Serve and Close may be called from
// any thread; the handler runs on the connection tasks, concurrently.
// Close wakes and joins every task; a handler still running finishes first.

#include <chrono>
#include <memory>
#include <string>

#include "client/localapi/request.h"
#include "utils/result.h"

namespace brindlemo::client::localapi {

class HttpServer {
 public:
  struct Options {
    // Time allowed for a request's header lines, counted from the moment the
    // connection starts waiting for a request.
    std::chrono::milliseconds header_timeout{30000};
    // Largest body accepted; larger requests are answered 413.
    size_t body_limit = 64u << 20;
  };

  HttpServer(Handler handler, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on ip:port. An error (for instance the port is taken)
  // leaves the server unbound, and Listen may be tried again.
  Status Listen(const std::string& ip, int port);
  // Starts the accept task. Listen must have succeeded.
  void Serve();
  // Stops accepting, closes open connections and joins every task.
  // Safe to call twice and before Serve.
  Status Close();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlemo::client::localapi
