#pragma once
// The small HTTP vocabulary shared by the outgoing client (libcurl) and the
// local API server (Beast), so that record routines need neither library.

#include <map>
#include <string>
#include <string_view>

namespace brindlemo::utils_web {

// Header names compare without regard to letter case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// A complete answer to an outgoing request.
struct HttpResponse {
  int status_code = 0;
  std::string status;  // "<code> <reason>", for instance "404 Not Found"
  Headers headers;
  std::string body;
};

// "<code> <reason>" for a status code, with the standard reason phrases.
std::string StatusText(int code);

// The answer side of one local API request. Owned by the server; valid only
// during the handler call that received it. Not thread-safe.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string name, std::string value) = 0;
  // Sets the status; must come before the first Write (default 200).
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; returns false when the connection is gone.
  virtual bool Write(std::string_view bytes) = 0;
};

// A ResponseWriter that keeps everything in memory (tests, buffered answers).
// Setting a header replaces any earlier value of that name.
class RecordingResponseWriter : public ResponseWriter {
 public:
  void SetHeader(std::string name, std::string value) override {
    headers.erase(name);
    headers.emplace(std::move(name), std::move(value));
  }
  void WriteHeader(int s) override {
    if (!wrote_header) status = s;
    wrote_header = true;
  }
  bool Write(std::string_view bytes) override {
    wrote_header = true;
    body.append(bytes);
    return true;
  }
  int status = 200;
  bool wrote_header = false;
  Headers headers;
  std::string body;
};

}  // namespace brindlemo::utils_web
