#pragma once
// Who owns a listening TCP socket on this machine, read from the kernel's
// TCP tables (/proc/net/tcp and /proc/net/tcp6): how the command line makes
// sure the manager it talks to runs as its own user (an answer to /ping can
// be forged by any local program; the socket's owner cannot).
//
// Stateless; safe from any thread.

#include <cstdint>
#include <string>

#include "utils/result.h"

namespace brindlemo::client::localapi {

// An IPv4 or IPv6 endpoint as text ("127.0.0.1", port).
struct Endpoint {
  std::string ip;
  int port = 0;
};

// The uid that owns the socket listening on 127.0.0.1 (or a wildcard
// address) at `port`; an error when nothing listens there.
Result<uint32_t> ListenerOwnerUid(int port);

}  // namespace brindlemo::client::localapi
