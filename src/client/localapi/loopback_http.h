#pragma once
// A minimal blocking HTTP/1.1 client for 127.0.0.1 only: the command line's
// calls to a running manager. One request per connection.
//
// Stateless; safe from any thread.

#include <chrono>
#include <optional>
#include <string>

#include "utils/result.h"
#include "utils_web/http.h"

namespace brindlemo::client::localapi {

struct LoopbackRequest {
  std::string method = "GET";
  int port = 0;
  std::string target = "/";  // path and query
  std::string content_type;   // set when not empty
  std::string body;
  // Extra header lines; a "Host" here replaces the default 127.0.0.1:port.
  utils_web::Headers headers;
  // Bound on the whole exchange; none waits as long as the manager takes.
  std::optional<std::chrono::milliseconds> timeout;
};

// Sends the request to 127.0.0.1:port and reads the whole answer. Transport
// failures (nothing listens, connection reset, time-out, malformed answer)
// are errors; any HTTP status is a response.
Result<utils_web::HttpResponse> DoLoopbackRequest(const LoopbackRequest& req);

}  // namespace brindlemo::client::localapi
