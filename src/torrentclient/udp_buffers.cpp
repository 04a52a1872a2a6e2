/*
 * Finds the process's UDP sockets by walking its open descriptors in /proc/self/fd, and sets both
 * buffers on those bound to the given port. It needs no handle from the socket's owner, but the
 * socket must already be bound.
 */
#include "torrentclient/udp_buffers.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace brindlemo::torrentclient {

namespace {

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

void SetBuffer(int fd, int forced, int plain, int bytes) {
  // The forced form passes the system's cap but needs CAP_NET_ADMIN.
  if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
}

}  // namespace

int SizeUdpSocketBuffers(int port, int bytes) {
  int changed = 0;
  std::error_code ec;
  // The error_code forms end the walk on failure instead of throwing; the count so far is
  // returned.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    int type = 0;
    socklen_t len = sizeof type;
    // getsockopt fails on descriptors that are not sockets, which skips files and pipes.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    if (BoundPort(fd) != port) continue;
    SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, bytes);
    SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, bytes);
    // Counts each matching socket, whatever setsockopt answered.
    ++changed;
  }
  return changed;
}

}  // namespace brindlemo::torrentclient
