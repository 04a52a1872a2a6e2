#pragma once
// The one HTTP client layer every outgoing request goes through (libcurl).
//
// An HttpClient holds only its settings: time-outs, redirects. It is cheap
// to copy and safe from any thread; each request runs on the calling thread
// and blocks it. Requests can be cancelled through a Context; the error is
// then the context's cause. Only http and https are spoken, also when
// following redirects; loopback addresses never go through a proxy (other
// addresses use the proxy from the environment, as libcurl does).
//
// Two ways to send: Do reads the whole answer into memory; Open returns as
// soon as the answer's headers are in and streams the body through
// HttpResponseStream::Read. Request bodies are a whole string or a stream
// of known (or unknown: chunked) length, with any method, GET included.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "utils/context.h"
#include "utils/result.h"
#include "utils_web/http.h"

namespace brindlemo::client {

struct HttpClientOptions {
  // Connecting, TLS handshake included. 0: libcurl's default.
  std::chrono::milliseconds ConnectTimeout{0};
  // The whole exchange, reading the body included. 0: none.
  std::chrono::milliseconds Timeout{0};
  // From the last request body byte taken (or the start, without a body)
  // to the answer's headers. 0: none.
  std::chrono::milliseconds ResponseHeaderTimeout{0};
  // Redirects followed before the request fails.
  long MaxRedirects = 10;
};

// Fills `buf` with the next bytes of a streamed request body; returns how
// many were written, 0 at the end. An error fails the request, and the
// request's error carries it as its cause. Called on the requesting thread,
// which it blocks while it runs: a source that waits for its bytes (a pipe
// from a writer task) should also end when the request's context does.
using BodySource = std::function<Result<size_t>(std::span<char> buf)>;

struct HttpRequest {
  std::string Method = "GET";
  std::string Url;
  utils_web::Headers Headers;
  // A whole body (sent with any method, GET too).
  std::optional<std::string> Body;
  // Or a streamed body; ContentLength -1 sends it chunked.
  BodySource BodyStream;
  int64_t ContentLength = -1;
};

// The answer of an opened request, body not yet read. Owned by the caller;
// use from one thread at a time. Destroying it before the end of the body
// aborts the transfer.
class HttpResponseStream {
 public:
  virtual ~HttpResponseStream() = default;
  virtual int StatusCode() const = 0;
  // "<code> <reason>", for instance "404 Not Found".
  virtual const std::string& Status() const = 0;
  virtual const utils_web::Headers& Headers() const = 0;
  // Up to buf.size() body bytes; 0 at the end of the body. An error when
  // the transfer fails or the request's context is cancelled.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // The rest of the body; an error naming the limit when it is longer.
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Sends the request and returns once the answer's headers are in.
  Result<std::unique_ptr<HttpResponseStream>> Open(const std::shared_ptr<Context>& ctx, HttpRequest request) const;
  // Sends the request and reads the whole answer.
  Result<utils_web::HttpResponse> Do(const std::shared_ptr<Context>& ctx, HttpRequest request) const;

  const HttpClientOptions& Options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// Whether `url` is an absolute URL that a request can be built on; the
// error names what is wrong (the URL itself is not repeated).
Status ValidateUrl(const std::string& url);

// Standard query escaping (form encoding: space as "+").
std::string QueryEscape(std::string_view s);
// "k1=v1&k2=v2" with the keys in ascending order, each value query-escaped.
std::string EncodeQuery(const std::map<std::string, std::string>& params);

}  // namespace brindlemo::client
