#include <gtest/gtest.h>

#include <string>

#include "relay_test_support.h"
#include "support/relay_standin.h"
#include "udp_forward_client/udp_forward_handler.h"
#include "udp_forward_client/udp_forwarder_client.h"
#include "utils/sync.h"

namespace brindlemo::udp_forward_client {
namespace {

using brindlemo::testing::RelayStandin;
using testing::Eventually;
using testing::TestSocket;

struct Routed {
  std::string addr, peerId;
};

// Two clients registered with the stand-in relay: A opens a tunnel to B,
// the relay routes it to B, and datagrams flow between the two engines.
TEST(RelayEndToEndTest, TwoClientsCarryDatagramsBothWaysThroughTheStandin) {
  RelayStandin relay;
  ASSERT_FALSE(relay.Address().empty()) << "relay stand-in did not start";
  const std::string hash(40, 'c');
  TestSocket engineA, engineB;
  // Declared before the clients because B's callback holds it by reference, and locals are
  // destroyed in reverse order.
  Channel<Routed> routedToB{4};
  auto a = UdpForwarderClient::NewUdpForwarderClient("peerA", engineA.Port(), std::nullopt, nullptr, relay.Address());
  auto b = UdpForwarderClient::NewUdpForwarderClient(
      "peerB", engineB.Port(), std::nullopt,
      [&](const std::string& addr, const std::string& peer, const std::string&) { routedToB.TrySend({addr, peer}); },
      relay.Address());
  a->Start();
  b->Start();
  ASSERT_TRUE(Eventually([&] { return a->IsRegistered() && b->IsRegistered(); }, std::chrono::seconds(5)));

  auto tunnel = a->CreateForwardHandler(hash, "peerB", true);
  ASSERT_NE(tunnel, nullptr);
  ASSERT_TRUE(tunnel->Start().ok());
  auto routed = routedToB.Receive();
  ASSERT_TRUE(routed.has_value());
  EXPECT_EQ(routed->peerId, "peerA");

  // B's engine speaks first (it was given the listener as a peer).
  auto listener = ParseAddrPort(routed->addr);
  ASSERT_TRUE(listener.ok());
  for (int i = 0; i < 3; ++i) engineB.SendTo("from-B-" + std::to_string(i), *listener);
  SockAddr tunnelSideA;
  for (int i = 0; i < 3; ++i) {
    auto got = engineA.Receive();
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->first, "from-B-" + std::to_string(i));
    // Engine A sees its own end of the tunnel as the sender, so answering this address sends the
    // reply back through the tunnel.
    tunnelSideA = got->second;
  }
  engineA.SendTo(std::string("from-A"), tunnelSideA);
  auto back = engineB.Receive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, "from-A");
  // The reply comes from the address B's engine wrote to, so that engine sees one consistent peer.
  EXPECT_EQ(back->second, *listener);

  a->Stop();
  b->Stop();
  EXPECT_EQ(a->HandlerCount(), 0u);
  EXPECT_EQ(b->HandlerCount(), 0u);
}

}  // namespace
}  // namespace brindlemo::udp_forward_client
