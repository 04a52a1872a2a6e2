#include <gtest/gtest.h>

#include <string>

#include "udp_forward_client/tunnel_addresses.h"

namespace brindlemo::udp_forward_client {
namespace {

// The sweep over 127/8 steps over the WebTorrent bridge's 127.66.0.0/16, so
// a tunnel never takes an address a bridged connection may hold.
TEST(TunnelAddressesTest, SweepSkipsTheBridgeBlock) {
  TunnelAddresses addresses;
  EXPECT_EQ(addresses.Next(), "127.0.1.1");
  EXPECT_EQ(addresses.Next(), "127.0.1.2");
  std::string previous;
  for (;;) {
    std::string a = addresses.Next();
    ASSERT_NE(a.rfind("127.66.", 0), 0u) << "after " << previous;
    if (a.rfind("127.67.", 0) == 0) {
      EXPECT_EQ(previous, "127.65.255.254");
      EXPECT_EQ(a, "127.67.0.1");
      break;
    }
    previous = std::move(a);
  }
}

}  // namespace
}  // namespace brindlemo::udp_forward_client
