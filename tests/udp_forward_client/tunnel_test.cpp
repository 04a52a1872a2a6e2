#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "relay_test_support.h"
#include "udp_forward_client/udp_forward_handler.h"
#include "udp_forward_client/udp_forwarder_client.h"
#include "utils/clock.h"
#include "utils/sync.h"

namespace brindlemo::udp_forward_client {
namespace {

using testing::Eventually;
using testing::LogLines;
using testing::TestSocket;

const std::string kHash(40, 'b');

// A running relay client (scripted relay, fake clock) and a socket that
// stands in for the engine's listening port.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = UdpForwarderClient::NewUdpForwarderClient(
        "me", engine_.Port(), std::nullopt,
        [this](const std::string& a, const std::string&, const std::string&) { listenerAddrs_.TrySend(a); },
        relay_.Address(), clock_);
    client_->SetLog(logs_.Entry());
    client_->Start();
    ASSERT_TRUE(relay_.ReceiveAction("ping").has_value());
  }
  void TearDown() override { client_->Stop(); }

  UdpForwarderPacket Confirmation(const std::string& peer) {
    UdpForwarderPacket p;
    p.Action = "handler_register_success";
    p.PeerId = peer;
    return p;
  }

  LogLines logs_;
  FakeClock clock_;
  TestSocket relay_;
  TestSocket engine_;
  Channel<std::string> listenerAddrs_{4};
  std::shared_ptr<UdpForwarderClient> client_;
};

TEST_F(TunnelTest, OutgoingTunnelDialsTheEngineOnTheFirstRelayedDatagram) {
  auto tunnel = client_->CreateForwardHandler(kHash, "peerB", true);
  ASSERT_NE(tunnel, nullptr);
  ASSERT_TRUE(tunnel->Start().ok());
  auto reg = relay_.ReceiveAction("register_forwarder");
  ASSERT_TRUE(reg.has_value());
  const SockAddr tunnelAddr = reg->second;
  // The keep-alive registers once more right away while unconfirmed.
  ASSERT_TRUE(relay_.ReceiveAction("register_forwarder").has_value());
  EXPECT_EQ(tunnel->GetConnToClient(), nullptr);

  // Control datagrams never reach the engine; one for another peer does not
  // confirm the registration.
  relay_.SendTo(Confirmation("someoneElse"), tunnelAddr);
  relay_.SendTo(std::string("{\"garbage"), tunnelAddr);
  ASSERT_TRUE(logs_.WaitFor("Received unexpected peer id someoneElse targetPeer=peerB"));
  EXPECT_EQ(tunnel->LastRegisteredSuccessfulMsg(), 0);
  relay_.SendTo(Confirmation("peerB"), tunnelAddr);
  ASSERT_TRUE(Eventually([&] { return tunnel->LastRegisteredSuccessfulMsg() != 0; }));
  EXPECT_FALSE(engine_.Receive(std::chrono::milliseconds(50)).has_value());

  relay_.SendTo(std::string("a"), tunnelAddr);  // too short: dropped
  relay_.SendTo(std::string("ab"), tunnelAddr);
  auto got = engine_.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "ab");
  EXPECT_NE(tunnel->GetConnToClient(), nullptr);

  engine_.SendTo(std::string("reply"), got->second);
  auto back = relay_.Receive();
  while (back && IsControlDatagram(back->first)) back = relay_.Receive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, "reply");
  EXPECT_EQ(back->second, tunnelAddr);

  // Starting a running tunnel starts nothing.
  EXPECT_TRUE(tunnel->Start().ok());
  EXPECT_FALSE(relay_.ReceiveAction("register_forwarder", std::chrono::milliseconds(100)).has_value());
  // Every tunnel line carries the target peer.
  for (const auto& line : logs_.Lines()) {
    if (line.find("forwarding") != std::string::npos) {
      EXPECT_NE(line.find("targetPeer=peerB"), std::string::npos) << line;
    }
  }
}

TEST_F(TunnelTest, IncomingRouteForwardsBothWaysAndEndsAfterTwoIdleMinutes) {
  auto tunnel = client_->CreateForwardHandler(kHash, "peerB", false);
  ASSERT_NE(tunnel, nullptr);
  ASSERT_NE(tunnel->ClientListener(), nullptr);
  ASSERT_TRUE(tunnel->Start().ok());
  auto reg = relay_.ReceiveAction("register_forwarder");
  ASSERT_TRUE(reg.has_value());
  const SockAddr tunnelAddr = reg->second;
  relay_.SendTo(Confirmation("peerB"), tunnelAddr);
  ASSERT_TRUE(Eventually([&] { return tunnel->LastRegisteredSuccessfulMsg() != 0; }));

  // 2 bytes that are not a control datagram are data; a 20-byte uTP packet too.
  relay_.SendTo(std::string("xy"), tunnelAddr);
  const std::string utp = std::string("\x41\x01", 2) + std::string(18, '\x00');
  relay_.SendTo(utp, tunnelAddr);
  auto first = engine_.Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, "xy");
  EXPECT_EQ(first->second, tunnel->ClientListener()->LocalAddr());
  auto second = engine_.Receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, utp);
  ASSERT_TRUE(logs_.WaitFor("received UTP packet from server: Type: Syn, Version: 1"));

  engine_.SendTo(std::string("to-peer"), tunnel->ClientListener()->LocalAddr());
  auto up = relay_.Receive();
  while (up && IsControlDatagram(up->first)) up = relay_.Receive();  // the keep-alive's registrations
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->first, "to-peer");

  // Idle time-out: alive at T+119, ended from T+120. A control datagram in
  // between does not extend it.
  // Both pumps have recorded their last datagram before time moves.
  ASSERT_TRUE(logs_.WaitFor("Forwarded 7 bytes to server for peer peerB"));
  ASSERT_TRUE(logs_.WaitFor("Forwarded 20 bytes to client from peer peerB"));
  const int64_t t = tunnel->LastPacketReceived();
  clock_.Advance(std::chrono::seconds(t + 100 - client_->UnixNow()));
  relay_.SendTo(Confirmation("peerB"), tunnelAddr);
  ASSERT_TRUE(Eventually([&] { return tunnel->LastRegisteredSuccessfulMsg() == t + 100; }));
  clock_.Advance(19s);
  EXPECT_TRUE(tunnel->KeepForwardingPackets());
  clock_.Advance(1s);
  EXPECT_FALSE(tunnel->KeepForwardingPackets());
  // The keep-alive notices at its next wake-up, takes the tunnel out of the
  // table and stops it: the relay hears stop_forwarder, the listener closes.
  bool removed = false;
  for (int i = 0; i < 20 && !removed; ++i) {
    clock_.Advance(30s);
    removed = Eventually([&] { return client_->HandlerCount() == 0; }, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(removed);
  auto stop = relay_.ReceiveAction("stop_forwarder");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->first,
            R"({"udp_forward_action":"stop_forwarder","sender_peer_id":"me","receiver_peer_id":"peerB","v":2,)"
            R"("remote_torrent_port":0})");
  EXPECT_TRUE(Eventually([&] { return tunnel->ClientListener()->Closed(); }));
  EXPECT_TRUE(tunnel->Stopped());
  // A new tunnel is made for the same key afterwards.
  auto fresh = client_->CreateForwardHandler(kHash, "peerB", false);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, tunnel);
}

// Every tunnel meets the engine from a loopback address of its own, which
// the engine is told of while the tunnel lives: the engine can tell relayed
// connections from other loopback ones, and relayed peers from each other.
TEST_F(TunnelTest, EachTunnelMeetsTheEngineFromItsOwnAnnouncedAddress) {
  Channel<std::string> announced{16};
  Channel<std::string> coming{16};
  client_->SetTunnelObserver(
      {[&](const std::string& ip, bool open) { announced.TrySend((open ? "open " : "closed ") + ip); },
       [&](const std::string& ih, const std::string& peer) { coming.TrySend(ih + " " + peer); }});
  std::vector<std::shared_ptr<UdpForwardHandler>> tunnels;
  std::set<std::string> seen;
  for (const char* peer : {"peerB", "peerC"}) {
    SCOPED_TRACE(peer);
    auto tunnel = client_->CreateForwardHandler(kHash, peer, true);
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(announced.TryReceive(), "open " + tunnel->TunnelAddress());
    ASSERT_TRUE(tunnel->Start().ok());
    // The earlier tunnel keeps registering while unconfirmed: take this one's.
    auto reg = relay_.ReceiveAction("register_forwarder");
    while (reg && reg->first.find(std::string("\"receiver_peer_id\":\"") + peer + "\"") == std::string::npos) {
      reg = relay_.ReceiveAction("register_forwarder");
    }
    ASSERT_TRUE(reg.has_value());
    relay_.SendTo(std::string("data"), reg->second);
    auto got = engine_.Receive();
    ASSERT_TRUE(got.has_value());
    // Its direct connections were told to give way before the first datagram.
    EXPECT_EQ(coming.TryReceive(), kHash + " " + peer);
    std::string from = got->second.String();
    EXPECT_EQ(from.substr(0, from.rfind(':')), tunnel->TunnelAddress());
    EXPECT_NE(tunnel->TunnelAddress(), "127.0.0.1");
    seen.insert(tunnel->TunnelAddress());
    tunnels.push_back(tunnel);
  }
  EXPECT_EQ(seen.size(), 2u);
  tunnels[0]->Stop();
  EXPECT_EQ(announced.TryReceive(), "closed " + tunnels[0]->TunnelAddress());
  client_->SetTunnelObserver({});  // the channels end with this test
}

TEST_F(TunnelTest, StartFailsAndStaysStoppedWhenTheRelayCannotBeDialled) {
  auto broken = UdpForwarderClient::NewUdpForwarderClient("me", engine_.Port(), std::nullopt, nullptr,
                                                          "127.0.0.1", clock_);
  broken->SetLog(logs_.Entry());
  auto tunnel = broken->CreateForwardHandler(kHash, "peerB", true);
  ASSERT_NE(tunnel, nullptr);
  EXPECT_FALSE(tunnel->Start().ok());
  EXPECT_TRUE(tunnel->Stopped());
  EXPECT_TRUE(logs_.Contains("Failed to register handler"));
  EXPECT_EQ(broken->CreateForwardHandler(kHash, "peerB", true), tunnel);
  broken->Stop();
}

}  // namespace
}  // namespace brindlemo::udp_forward_client
