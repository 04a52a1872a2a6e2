/*
 * Wraps non-blocking UDP sockets so that a receive can block and still be ended from another
 * thread. Dial resolves a name and hands the result to DialAddr for a connected socket, while
 * Listen binds a local address; both get their descriptors from Make. Each socket pairs its
 * descriptor with an eventfd, and Recv polls the two together. Close sets a shared flag and
 * signals the eventfd, but the descriptors stay open until the object is destroyed, so their
 * numbers cannot be reused under a thread still inside a call.
 */
#include "udp_forward_client/udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace brindlemo::udp_forward_client {

namespace {
// 4 << 20 is 4194304 bytes, requested for each direction.
constexpr int kSocketBufferBytes = 4 << 20;
constexpr const char* kClosedText = "use of closed network connection";

// Carries no data: IsClosedError looks for this type, so the check does not depend on the message
// text.
struct ClosedDetail : ErrorDetail {};

Error ClosedError() { return Error::WithDetail(kClosedText, std::make_shared<const ClosedDetail>()); }

// Splits "host:port" at the last colon.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error(fmt::format("address {}: missing port", text));
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  // Brackets keep an IPv6 literal's own colons apart from the port: [::1]:53 gives ::1 and 53, the
  // bare form that getaddrinfo expects.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return Error(fmt::format("address {}: missing port", text));
  return std::make_pair(host, port);
}

// The five-digit limit keeps the sum at 99999 or less, so the int cannot overflow before the range
// check; 65536 gets that far and is refused. Port 0 is accepted, which DialAddr relies on.
Result<int> ParsePort(std::string_view port, std::string_view whole) {
  if (port.empty() || port.size() > 5) return Error(fmt::format("address {}: invalid port", whole));
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error(fmt::format("address {}: invalid port", whole));
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return Error(fmt::format("address {}: invalid port", whole));
  return value;
}
}  // namespace

// IPv6 is bracketed, as in [::1]:53, so the port stays separable; a family other than the two
// gives an empty string.
std::string SockAddr::String() const {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return "";
}

int SockAddr::Port() const {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

// Compares family, port and address only, so len and padding bytes do not matter. An address of
// another family equals nothing, not even itself, and an IPv4 address never equals its IPv6-mapped
// form.
bool SockAddr::operator==(const SockAddr& other) const {
  if (storage.ss_family != other.storage.ss_family) return false;
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

Result<SockAddr> ParseAddrPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error(fmt::format("address {}: missing port", text));
  const std::string host(text.substr(0, colon));
  auto port = ParsePort(text.substr(colon + 1), text);
  if (!port.ok()) return port.error();
  SockAddr out;
  auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
    return Error(fmt::format("address {}: not an IP address and port", text));
  }
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(*port));
  out.len = sizeof(sockaddr_in);
  return out;
}

bool IsClosedError(const Error& err) { return err.As<ClosedDetail>() != nullptr; }

UdpSocket::UdpSocket(Key, int fd, int wakeFd) : fd_(fd), wake_fd_(wakeFd) {}

UdpSocket::~UdpSocket() {
  ::close(fd_);
  ::close(wake_fd_);
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Make(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno("open UDP socket", errno);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Error::FromErrno("open eventfd", err);
  }
  // Best effort: the kernel caps these at its own limits.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  // From here the object owns both descriptors, so a caller that fails at bind or connect just
  // returns and the destructor closes them.
  return std::make_shared<UdpSocket>(Key{}, fd, wake);
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Dial(const std::string& hostPort) {
  auto hp = SplitHostPort(hostPort);
  if (!hp.ok()) return Wrap("dial udp", hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) return Error(fmt::format("dial udp {}: lookup: {}", hostPort, gai_strerror(rc)));
  // Only the first lookup result is tried. It is copied out because freeaddrinfo releases the
  // memory it lives in.
  SockAddr addr;
  std::memcpy(&addr.storage, res->ai_addr, res->ai_addrlen);
  addr.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  auto sock = DialAddr(addr);
  if (!sock.ok()) return Wrap("dial udp " + hostPort, sock.error());
  return sock;
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::DialAddr(const SockAddr& addr, const std::string& localIp) {
  auto sock = Make(addr.storage.ss_family);
  if (!sock.ok()) return sock.error();
  // Port 0 lets the kernel pick a free port on localIp, which must be IPv4 text for ParseAddrPort
  // to take it.
  if (!localIp.empty()) {
    auto local = ParseAddrPort(localIp + ":0");
    if (!local.ok()) return Wrap("dial udp", local.error());
    if (::bind((*sock)->fd_, reinterpret_cast<const sockaddr*>(&local->storage), local->len) != 0) {
      return Error::FromErrno("bind " + localIp, errno);
    }
  }
  // Connecting a UDP socket sends nothing; it fixes the peer, so Send needs no address and the
  // kernel delivers only datagrams from that peer.
  if (::connect((*sock)->fd_, reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) {
    return Error::FromErrno("connect", errno);
  }
  (*sock)->remote_ = addr;
  return sock;
}

// IPv4 only. With port 0 the kernel chooses, and LocalAddr tells which port it took.
Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(const std::string& ip, int port) {
  auto addr = ParseAddrPort(fmt::format("{}:{}", ip, port));
  if (!addr.ok()) return Wrap("listen udp", addr.error());
  auto sock = Make(AF_INET);
  if (!sock.ok()) return sock.error();
  if (::bind((*sock)->fd_, reinterpret_cast<const sockaddr*>(&addr->storage), addr->len) != 0) {
    return Error::FromErrno(fmt::format("listen udp {}:{}", ip, port), errno);
  }
  return sock;
}

// Tries a read first and polls only when nothing is queued. A datagram longer than buf is cut to
// fit, with no sign of it in the result, so buf must hold the largest one expected.
Result<size_t> UdpSocket::Recv(std::span<char> buf, SockAddr* from) {
  for (;;) {
    if (closed_.load()) return ClosedError();
    SockAddr sender;
    // recvfrom reads this as the room available and overwrites it with the real length, so it is
    // set anew on each pass.
    sender.len = sizeof sender.storage;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender.storage), &sender.len);
    if (n >= 0) {
      // Zero bytes is a valid empty datagram, not an end of stream, so closure is judged by the
      // flag alone. A datagram read just as Close ran is dropped.
      if (closed_.load()) return ClosedError();
      if (from) *from = sender;
      return static_cast<size_t>(n);
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (closed_.load()) return ClosedError();
      return Error::FromErrno("read udp", err);
    }
    // Waits without a timeout, so the eventfd is what lets Close end an idle receive. The poll
    // results are not inspected: the next pass checks the flag and reads again.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno != EINTR) return Error::FromErrno("poll udp", errno);
  }
}

// Needs a connected socket. The descriptor is non-blocking, so a full send buffer comes back as an
// error instead of a wait.
Status UdpSocket::Send(std::string_view datagram) {
  if (closed_.load()) return Wrap("write udp", ClosedError());
  for (;;) {
    if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return Ok();
    if (errno == EINTR) continue;
    return Error::FromErrno("write udp", errno);
  }
}

Status UdpSocket::SendTo(std::string_view datagram, const SockAddr& to) {
  if (closed_.load()) return Wrap("write udp", ClosedError());
  for (;;) {
    if (::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to.storage), to.len) >= 0) {
      return Ok();
    }
    if (errno == EINTR) continue;
    return Error::FromErrno("write udp to " + to.String(), errno);
  }
}

// The flag is set before the wake-up, so a receiver that wakes finds it true. Nothing reads the
// eventfd, so it stays readable and ends every waiting Recv, not just one.
void UdpSocket::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  const uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
}

SockAddr UdpSocket::LocalAddr() const {
  SockAddr out;
  out.len = sizeof out.storage;
  // On failure len is 0, which marks the address as unusable.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&out.storage), &out.len) != 0) out.len = 0;
  return out;
}

}  // namespace brindlemo::udp_forward_client
