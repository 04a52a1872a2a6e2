#pragma once
// Who owns a TCP socket on this machine, read from the kernel's TCP tables
// (/proc/net/tcp and /proc/net/tcp6). This is how the local API tells which
// user is on the other end of a loopback connection, and how the command
// line makes sure the manager it talks to runs as its own user.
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

// Parses "ip:port" ("[v6]:port" for IPv6).
Result<Endpoint> ParseEndpoint(const std::string& text);

// The uid that owns the socket whose local end is `local` and whose remote
// end is `remote`: for the server, local = the caller's endpoint and
// remote = the server's endpoint gives the caller's socket. Matching both
// ends keeps a socket of another connection (or namespace-shared port) from
// being taken for the caller's.
Result<uint32_t> ConnectionOwnerUid(const Endpoint& local, const Endpoint& remote);

// The uid that owns the socket listening on 127.0.0.1 (or a wildcard
// address) at `port`; an error when nothing listens there.
Result<uint32_t> ListenerOwnerUid(int port);

}  // namespace brindlemo::client::localapi
