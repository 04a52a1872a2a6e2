#pragma once
// One request to the local API as the route operations see it: a complete,
// parsed HTTP request with the caller's address. Plain value; owned by the
// server task that read it and valid during the handler call.

#include <functional>
#include <string>
#include <string_view>

#include "utils_web/http.h"

namespace brindlemo::client::localapi {

struct Request {
  std::string Method;      // "GET", "POST", "OPTIONS", ...
  std::string RequestURI;  // path and query as sent, e.g. "/prepare-progress?id=ab"
  std::string Path;        // the path part of RequestURI
  std::string RawQuery;    // what follows "?" (may be empty)
  utils_web::Headers Header;
  std::string Body;
  std::string RemoteAddr;  // "127.0.0.1:<caller port>"
  std::string LocalAddr;   // "127.0.0.1:<listening port>"

  // The value of a header, or "" when absent.
  std::string HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter (percent-decoded), or "".
  std::string QueryValue(std::string_view name) const;
};

// A request handler as the server calls it; it writes its answer to the writer.
using Handler = std::function<void(utils_web::ResponseWriter&, const Request&)>;

}  // namespace brindlemo::client::localapi
