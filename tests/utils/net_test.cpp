/*
 * Checks which peer addresses count as dialable, how local ports are probed, and how the outbound
 * address is found. The port tests use real loopback sockets, one listening and one merely bound,
 * so the result does not depend on what else runs on the machine. Captured debug messages show
 * what a failed probe or search reports.
 */
#include "utils/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/utils_log_capture.h"

namespace brindlemo::utils {
namespace {

// A TCP socket on 127.0.0.1 with a system-chosen port; listening or only bound.
class LoopbackSocket {
 public:
  // The zeroed address leaves the port at 0, which makes the system pick a free one; getsockname
  // then reads it back. A socket that is bound but not listening refuses connections while still
  // reserving its port.
  explicit LoopbackSocket(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(IsDialablePeerIPTest, Table) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.0.0.1", true},          {"192.168.1.20", true},   {"100.64.0.1", true},
      {"203.0.113.7", true},       {"2001:db8::1", true},    {"::ffff:10.0.0.1", true},
      {"127.0.0.1", false},        {"127.8.9.10", false},    {"::1", false},
      {"0.0.0.0", false},          {"::", false},            {"::ffff:127.0.0.1", false},
      {"169.254.1.1", false},      {"fe80::1", false},       {"febf::1", false},
      {"224.0.0.1", false},        {"239.1.2.3", false},     {"ff02::1", false},
      {"ff01::1", false},          {"ff0e::1", false},       {"not an ip", false},
      {"", false},                 {"10.0.0.256", false},    {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsDialablePeerIP(c.ip), c.want);
  }
}

TEST(PortProbeTest, IsPortOpenSeesOnlyListeners) {
  LoopbackSocket listener(true);
  EXPECT_TRUE(IsPortOpen(listener.port()));

  // Installed after the successful probe, so that the count below covers the refused one alone.
  test_support::CapturedLog log;
  LoopbackSocket bound_only(false);  // holds the port so nothing else listens on it
  EXPECT_FALSE(IsPortOpen(bound_only.port()));
  auto debug = log.At(Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  // Just the beginning is compared, because the reason that follows comes from the system.
  EXPECT_TRUE(debug[0].starts_with("Connecting error:dial tcp :" + std::to_string(bound_only.port()))) << debug[0];
}

TEST(PortProbeTest, GetFirstFreePortSkipsListenersAndReportsNone) {
  LoopbackSocket busy(true);
  LoopbackSocket free_port(false);
  // The listening port comes first and has to be skipped. Free means that nobody listens: the
  // second port is chosen although a socket is bound to it.
  EXPECT_EQ(GetFirstFreePort({busy.port(), free_port.port()}), free_port.port());

  test_support::CapturedLog log;
  EXPECT_EQ(GetFirstFreePort({}), -1);
  EXPECT_EQ(GetFirstFreePort({busy.port()}), -1);
  auto debug = log.At(Level::Debug);
  // One message for each failed search; the assertion also guards the two index accesses below.
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0], "no free port found in []");
  EXPECT_EQ(debug[1], "no free port found in [" + std::to_string(busy.port()) + "]");
}

TEST(GetOutboundIPTest, AddressOrTheDialError) {
  // Inside the test namespace there is no route and the dial fails; on a
  // connected host an IPv4 address comes back. Neither sends a datagram.
  auto ip = GetOutboundIP();
  if (ip.ok()) {
    // inet_pton returns 1 just for well-formed IPv4 text, so an IPv6 address or a port suffix
    // would fail here.
    in_addr a;
    EXPECT_EQ(::inet_pton(AF_INET, ip->c_str(), &a), 1) << *ip;
  } else {
    EXPECT_TRUE(ip.error().Text().starts_with("dial udp 8.8.8.8:80: connect: ")) << ip.error().Text();
  }
}

}  // namespace
}  // namespace brindlemo::utils
