#pragma once
// Who is on the other end of a local TCP connection, and who we are.
//
// The local API only serves its own user. On Linux the kernel's TCP tables
// (/proc/net/tcp and /proc/net/tcp6) list every socket with its two
// endpoints and its owning uid; the caller's socket is the one whose local
// endpoint is the request's remote endpoint and whose remote endpoint is
// the server's local endpoint. Matching both ends matters: another user's
// socket may share the caller's port number on a different address.
// Stateless; safe from any thread.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace brindlemo::utils {

// An IP address as text (IPv4, or IPv6 with or without brackets) and a port.
struct Endpoint {
  std::string ip;
  uint16_t port = 0;
};

struct ConnectionOwner {
  uint32_t uid = 0;
  // The owning process, for log lines only (another user's processes are
  // not visible to an unprivileged manager).
  std::optional<pid_t> pid;
  // The account name of uid, or the uid in decimal when it has none.
  std::string user_name;
};

// The owner of the peer's socket of a connection this process accepted:
// `server` is our end (getsockname), `peer` the caller's (getpeername).
// Errors: an endpoint that is not an IP address, an unreadable table, or
// no socket with exactly these endpoints.
Result<ConnectionOwner> LookupConnectionOwner(const Endpoint& server, const Endpoint& peer);

// The effective uid of this process.
uint32_t CurrentUserId();

// The account name of this process's user, or "unknown" (logged) when the
// system has none.
std::string GetUserName();

// The account name of a uid.
Result<std::string> UserNameFromUid(uint32_t uid);

// The process owning the first TCP socket (IPv4 or IPv6) whose local port
// is `port`. A port alone does not identify a caller; the caller check uses
// LookupConnectionOwner.
Result<pid_t> GetPidFromRemotePort(uint16_t port);

// The account name of the process's effective user.
Result<std::string> GetUsernameFromPid(pid_t pid);

namespace caller_detail {

// One row of a kernel TCP table. Addresses are 16 bytes; IPv4 (and
// IPv4-mapped IPv6) addresses are stored in mapped form so both tables
// compare alike.
struct TcpRow {
  std::array<uint8_t, 16> local_ip{};
  uint16_t local_port = 0;
  std::array<uint8_t, 16> remote_ip{};
  uint16_t remote_port = 0;
  uint8_t state = 0;  // the kernel's TCP state number (1 established, 6 time-wait, ...)
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// TIME_WAIT rows always show uid 0: they belong to nobody any more.
inline constexpr uint8_t kTcpTimeWait = 6;

// Parses the text of /proc/net/tcp (v6 = false) or /proc/net/tcp6.
std::vector<TcpRow> ParseTcpTable(std::string_view text, bool v6);

// The address as 16 bytes, IPv4 in mapped form; nullopt when not an IP.
std::optional<std::array<uint8_t, 16>> ParseIp(std::string_view ip);

// The row of the caller's socket: local = peer, remote = server, and not in
// TIME_WAIT (whose uid column says nothing about the owner).
const TcpRow* FindCallerRow(const std::vector<TcpRow>& rows, const Endpoint& server, const Endpoint& peer);

}  // namespace caller_detail

}  // namespace brindlemo::utils
