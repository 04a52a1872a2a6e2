/*
 * Runs ParseIceServerUrl over two tables: URLs that must split into kind, host and port, and URLs
 * it must refuse.
 */
#include "webrtc/ice_server_url.h"

#include <gtest/gtest.h>

namespace brindlemo::webrtc {
namespace {

TEST(IceServerUrl, ReadsBrowserStyleUrls) {
  using K = IceServerUrl::Kind;
  // Without a port the row expects 3478, without `transport` a TURN URL means UDP, and
  // "[::1]:5349" loses its brackets to give "::1".
  struct Row {
    std::string url;
    K kind;
    std::string host;
    uint16_t port;
  } rows[] = {
      {"stun:stun.l.google.com:19302", K::Stun, "stun.l.google.com", 19302},
      {"turn:turn.example:3479", K::TurnUdp, "turn.example", 3479},
      {"turn:10.0.0.1?transport=tcp", K::TurnTcp, "10.0.0.1", 3478},
      {"turn:10.0.0.1:443?transport=udp", K::TurnUdp, "10.0.0.1", 443},
      {"turn:[::1]:5349?transport=tcp", K::TurnTcp, "::1", 5349},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    auto u = ParseIceServerUrl(r.url);
    // Must be fatal: the checks below read the parsed value.
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->kind, r.kind);
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->port, r.port);
  }
  // Ports 0 and 99999 lie outside 1 to 65535; `transport` is refused on "stun:" even as tcp.
  for (std::string bad : {"turns:x:5349", "stun:x:1?transport=tcp", "turn:x?transport=sctp", "stun:", "stun:x:0",
                          "stun:x:99999", "turn:[::1", "http://x", "stun:a:b:c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIceServerUrl(bad).ok());
  }
}

}  // namespace
}  // namespace brindlemo::webrtc
