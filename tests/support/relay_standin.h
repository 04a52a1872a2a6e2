#pragma once
// The relay stand-in (tools/relay-standin/relay.py) as a child process,
// listening on 127.0.0.1 or, inside a test host's namespace, on that host's
// address. Owned by one test; the destructor ends the process.

#include <sys/types.h>

#include <string>

namespace brindlemo::testing {

class RelayStandin {
 public:
  // Empty `ns`: this namespace. Address() is empty when it did not start.
  explicit RelayStandin(const std::string& host = "127.0.0.1", const std::string& ns = "");
  ~RelayStandin();
  RelayStandin(const RelayStandin&) = delete;
  RelayStandin& operator=(const RelayStandin&) = delete;

  // "<ip>:<port>".
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace brindlemo::testing
