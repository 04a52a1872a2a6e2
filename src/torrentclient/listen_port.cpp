/*
 * Finds one port number that can be bound for both TCP and UDP on all the usable listen addresses.
 * Addresses are parsed and probed first, and those this host cannot offer are left out. The kernel
 * then proposes a port on the first usable address, and each address and socket type is tried with
 * it, starting over with another proposal when one fails. Probe sockets are closed again at once,
 * so the result is a port that was free a moment ago, not a reservation.
 */
#include "torrentclient/listen_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace brindlemo::torrentclient {

namespace {

// Another process can take a probed port before we bind it again.
constexpr int kAttempts = 20;

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
};

std::optional<SockAddr> Parse(std::string text, int port) {
  // inet_pton rejects brackets, so "[::1]" is cut to "::1" first.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  SockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in);
    return a;
  }
  a.storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// Binds a socket of `type` at the address; the bound port, or -errno.
int BindProbe(const SockAddr& a, int type) {
  int fd = ::socket(a.family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int one = 1;
  // As the engine binds its own sockets, so a probe never blocks it.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  int result;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0) {
    result = -errno;
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    result = -errno;
  } else {
    // When port 0 was requested, the number the kernel picked is known only from getsockname, in
    // network byte order.
    result = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  ::close(fd);
  return result;
}

// Covers a host without the address family as well as an address that none of its interfaces has.
bool FamilyMissing(int negErrno) { return negErrno == -EAFNOSUPPORT || negErrno == -EADDRNOTAVAIL; }

}  // namespace

Result<int> ChooseListenPort(const std::vector<std::string>& addresses) {
  std::vector<SockAddr> usable;
  for (const auto& text : addresses) {
    auto a = Parse(text, 0);
    if (!a) return Error("listen address " + text + " is not an IP address");
    int probe = BindProbe(*a, SOCK_STREAM);
    // Other probe errors keep the address in the list, so they surface below instead of silently
    // dropping a requested address.
    if (FamilyMissing(probe)) continue;
    usable.push_back(*a);
  }
  if (usable.empty()) return Error("no listen address can be bound on this host");
  int lastErr = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The stored address still has port 0, which makes the kernel choose. The probe closes its
    // socket, so the number is just a candidate.
    int port = BindProbe(usable.front(), SOCK_STREAM);
    if (port < 0) return Error::FromErrno("choosing a listen port", -port);
    bool free = true;
    // Each address is copied because the port is written into it; the originals must keep port 0
    // for the next attempt.
    for (auto a : usable) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
      if (a.family == AF_INET6) {
        v6->sin6_port = htons(static_cast<uint16_t>(port));
      } else {
        v4->sin_port = htons(static_cast<uint16_t>(port));
      }
      // TCP and uTP share the port, and uTP runs over UDP, so a port free for TCP alone is not
      // enough.
      for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int r = BindProbe(a, type);
        if (r < 0) {
          lastErr = -r;
          free = false;
          break;
        }
      }
      if (!free) break;
    }
    if (free) return port;
  }
  // Getting here means each attempt failed a probe, so lastErr holds the errno of the latest
  // failure.
  return Error::FromErrno("no port free for TCP and UDP on every listen address", lastErr);
}

}  // namespace brindlemo::torrentclient
