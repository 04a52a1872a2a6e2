#include <gtest/gtest.h>

#include "client/app/app_seams.h"
#include "client/share/peer_discovery.h"

namespace brindlemo::client {
namespace {

// Peer discovery finds the relay client through the application's relay
// seam, which must offer it tunnels.
TEST(AppSeamsTest, RealRelayClientOpensTunnelsForPeerDiscovery) {
  auto relay = NewUdpForwarderRelay(utils::Log(), "brndAAAAAAAAAAAAAAAA", 6881, std::nullopt,
                                    [](const std::string&, const std::string&, const std::string&) {}, "");
  auto* tunnels = dynamic_cast<ForwardTunnelFactory*>(relay.get());
  ASSERT_NE(tunnels, nullptr);
  EXPECT_EQ(tunnels->OwnPeerId(), "brndAAAAAAAAAAAAAAAA");
  // No tunnel to ourselves.
  EXPECT_EQ(tunnels->CreateForwardHandler(std::string(40, 'a'), "brndAAAAAAAAAAAAAAAA", true), nullptr);
  relay->Stop();
}

}  // namespace
}  // namespace brindlemo::client
