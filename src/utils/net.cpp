#include "utils/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "utils/log.h"
#include "utils/text.h"

namespace brindlemo::utils {

namespace {

// Closes the descriptor when the scope ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool V4LocalOnly(const std::array<uint8_t, 4>& a) {
  return a == std::array<uint8_t, 4>{0, 0, 0, 0} ||  // unspecified
         a[0] == 127 ||                               // loopback
         (a[0] == 169 && a[1] == 254);                // link-local unicast
}

bool V6LocalOnly(const std::array<uint8_t, 16>& a) {
  static const std::array<uint8_t, 16> zero{};
  std::array<uint8_t, 16> loop{};
  loop[15] = 1;
  return a == zero ||                               // unspecified
         a == loop ||                               // loopback
         (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);  // link-local unicast fe80::/10
}

bool V4Dialable(const std::array<uint8_t, 4>& a) {
  return !V4LocalOnly(a) && (a[0] & 0xf0) != 0xe0;  // nor multicast, incl. link-local 224.0.0.0/24
}

bool V6Dialable(const std::array<uint8_t, 16>& a) {
  return !V6LocalOnly(a) && a[0] != 0xff;  // nor multicast: link- and interface-local included
}

// Parses `ip` and judges it with `v4` or `v6` (an IPv4-mapped IPv6
// address with `v4`); text that is not an address gets `invalid`.
template <class V4, class V6>
bool JudgeIP(std::string_view ip, V4 v4, V6 v6, bool invalid) {
  std::string text(ip);
  std::array<uint8_t, 4> a4{};
  if (::inet_pton(AF_INET, text.c_str(), a4.data()) == 1) return v4(a4);
  std::array<uint8_t, 16> a6{};
  if (::inet_pton(AF_INET6, text.c_str(), a6.data()) != 1) return invalid;
  static const std::array<uint8_t, 12> mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped_prefix.begin(), mapped_prefix.end(), a6.begin())) return v4({a6[12], a6[13], a6[14], a6[15]});
  return v6(a6);
}

// One connection attempt bounded by `timeout_ms`; 0 on success, else errno.
int ConnectWithTimeout(const sockaddr* addr, socklen_t len, int timeout_ms) {
  Fd s{::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return errno;
  if (::connect(s.fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{s.fd, POLLOUT, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r == 0) return ETIMEDOUT;
  if (r < 0) return errno;
  int err = 0;
  socklen_t elen = sizeof(err);
  if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
  return err;
}

}  // namespace

bool IsDialablePeerIP(std::string_view ip) { return JudgeIP(ip, V4Dialable, V6Dialable, false); }

bool IsLocalOnlyIP(std::string_view ip) { return JudgeIP(ip, V4LocalOnly, V6LocalOnly, false); }

Result<std::string> GetOutboundIP() {
  const char* step = "dial udp 8.8.8.8:80";
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return Error::FromErrno(std::string(step) + ": socket", errno);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  // Connecting a UDP socket only picks the route and source address.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    return Error::FromErrno(std::string(step) + ": connect", errno);
  }
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return Error::FromErrno("getsockname", errno);
  }
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof(buf));
  return std::string(buf);
}

bool IsPortOpen(int port) {
  // 100 ms is plenty on loopback, where a missing listener is refused at once.
  constexpr int kTimeoutMs = 100;
  if (port < 0 || port > 65535) return false;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = ConnectWithTimeout(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), kTimeoutMs);
  if (err == 0) return true;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  v6.sin6_addr = in6addr_loopback;
  if (ConnectWithTimeout(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), kTimeoutMs) == 0) return true;
  Log().Debugf("Connecting error:dial tcp :{}: connect: {}", port, Error::Errno(err).Text());
  return false;
}

int GetFirstFreePort(const std::vector<int>& ports) {
  for (int port : ports) {
    if (!IsPortOpen(port)) return port;
  }
  Log().Debugf("no free port found in {}", ListText(ports));
  return -1;
}

}  // namespace brindlemo::utils
