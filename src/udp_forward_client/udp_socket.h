#pragma once
// A plain POSIX UDP socket for the relay client and its tunnels: dialled
// (connected) or bound, with large kernel buffers. Reads try a non-blocking
// receive first and wait only when nothing is queued, so a busy socket is
// drained without a wait per datagram. Close wakes a blocked reader at once
// (shutdown plus an eventfd) and may be called any number of times from any
// thread; the descriptors are released only when the last owner drops the
// socket, so a reader never touches a reused descriptor.
//
// Safe from any thread; one reader at a time is expected.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace brindlemo::udp_forward_client {

// An IPv4 or IPv6 socket address.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  std::string String() const;  // "ip:port" ("[ip]:port" for IPv6)
  int Port() const;
  bool operator==(const SockAddr& other) const;
};

// Parses "ip:port" where ip is a numeric IPv4 address (an IPv6 address
// without brackets does not parse; no name lookup is done).
Result<SockAddr> ParseAddrPort(std::string_view text);

class UdpSocket {
 public:
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A socket connected to "host:port" (host name or IP address).
  static Result<std::shared_ptr<UdpSocket>> Dial(const std::string& hostPort);
  // A socket connected to an address, sending from `localIp` (any port)
  // when given.
  static Result<std::shared_ptr<UdpSocket>> DialAddr(const SockAddr& addr, const std::string& localIp = "");
  // A socket bound to "ip" and port (0: chosen by the system).
  static Result<std::shared_ptr<UdpSocket>> Listen(const std::string& ip, int port);

  // Reads one datagram into buf, waiting until one comes or the socket is
  // closed. `from` receives the sender's address when given. A closed socket
  // gives an error for which IsClosedError holds.
  Result<size_t> Recv(std::span<char> buf, SockAddr* from = nullptr);
  // Writes one datagram on a connected socket.
  Status Send(std::string_view datagram);
  // Writes one datagram to an address.
  Status SendTo(std::string_view datagram, const SockAddr& to);

  void Close();
  bool Closed() const { return closed_.load(); }
  SockAddr LocalAddr() const;
  // The connected peer's address (empty for a bound socket).
  const SockAddr& RemoteAddr() const { return remote_; }

 private:
  struct Key {};

 public:
  UdpSocket(Key, int fd, int wakeFd);

 private:
  static Result<std::shared_ptr<UdpSocket>> Make(int family);

  const int fd_;
  const int wake_fd_;
  std::atomic<bool> closed_{false};
  SockAddr remote_;  // set once before the socket is shared
};

bool IsClosedError(const Error& err);

}  // namespace brindlemo::udp_forward_client
