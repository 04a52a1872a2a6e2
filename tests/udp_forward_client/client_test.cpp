#include <gtest/gtest.h>

#include <future>
#include <string>
#include <tuple>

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

const std::string kHash(40, 'a');

struct ConnectCall {
  std::string addr, peerId, infoHash;
};

// A client of a scripted relay under a fake clock. The relay socket sees
// what the client sends and answers what the test tells it to.
class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = UdpForwarderClient::NewUdpForwarderClient(
        "me", engine_.Port(), std::nullopt,
        [this](const std::string& a, const std::string& p, const std::string& h) {
          calls_.TrySend(ConnectCall{a, p, h});
        },
        relay_.Address(), clock_);
    client_->SetLog(logs_.Entry());
  }
  void TearDown() override { client_->Stop(); }

  // Starts the client and answers its first ping; returns the client's
  // control address as the relay sees it.
  SockAddr StartAndReceivePing() {
    client_->Start();
    auto ping = relay_.ReceiveAction("ping");
    EXPECT_TRUE(ping.has_value());
    return ping ? ping->second : SockAddr{};
  }

  UdpForwarderPacket Packet(const std::string& action) {
    UdpForwarderPacket p;
    p.Action = action;
    return p;
  }

  // Brings the client to a registered state and returns its control address.
  SockAddr Register() {
    SockAddr control = StartAndReceivePing();
    auto pong = Packet("pong");
    pong.PublicIp = "203.0.113.7";
    pong.PublicPort = 4000;
    relay_.SendTo(pong, control);
    EXPECT_TRUE(relay_.ReceiveAction("register_client").has_value());
    auto ok = Packet("register_success");
    ok.CanPingTorrentPort = true;
    relay_.SendTo(ok, control);
    EXPECT_TRUE(Eventually([&] { return client_->RegisterSuccessfulNotTooLongAgo(); }));
    return control;
  }

  LogLines logs_;
  FakeClock clock_;
  TestSocket relay_;
  TestSocket engine_;
  Channel<ConnectCall> calls_{16};
  std::shared_ptr<UdpForwarderClient> client_;
};

TEST_F(RelayClientTest, RefusesWrongAnswersThenRegistersWithTheRightPong) {
  SockAddr control = StartAndReceivePing();

  // Wrong answers first: none of them gives the client a public address.
  relay_.SendTo(std::string("{\"udp_forward_action\":"), control);
  relay_.SendTo(std::string("not json at all"), control);
  auto shouted = Packet("PONG");
  shouted.PublicIp = "203.0.113.7";
  shouted.PublicPort = 4000;
  relay_.SendTo(shouted, control);
  auto future = Packet("pong");
  future.PublicIp = "203.0.113.7";
  future.PublicPort = 4000;
  future.ProtocolVersion = 3;
  relay_.SendTo(future, control);
  auto v6 = Packet("pong");
  v6.PublicIp = "2001:db8::1";
  v6.PublicPort = 4000;
  relay_.SendTo(v6, control);
  // A stranger on another socket sends a good pong: not the relay.
  TestSocket stranger;
  auto forged = Packet("pong");
  forged.PublicIp = "198.51.100.1";
  forged.PublicPort = 1;
  stranger.SendTo(forged, control);

  ASSERT_TRUE(logs_.WaitFor("Failed to parse public address 2001:db8::1:4000"));
  EXPECT_TRUE(logs_.Contains("Received unknown action PONG"));
  EXPECT_TRUE(logs_.Contains("protocol version 3"));
  EXPECT_TRUE(logs_.Contains("Failed to parse packet from UDP forward server"));
  EXPECT_FALSE(client_->GetPublicAddr().has_value());
  // No public address: no registration goes out, and pings keep coming about
  // every 2 s.
  // (Only the ping loop waits on a timer here.)
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock_.AwaitTimers(1));
    clock_.Advance(1s);
  }
  ASSERT_TRUE(relay_.ReceiveAction("ping").has_value());
  EXPECT_EQ(client_->RegistrationRequestSent(), 0);

  // The right answer.
  auto pong = Packet("pong");
  pong.PublicIp = "203.0.113.7";
  pong.PublicPort = 4000;
  relay_.SendTo(pong, control);
  auto reg = relay_.ReceiveAction("register_client");
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->first, R"({"udp_forward_action":"register_client","peer_id":"me","public_ip":"203.0.113.7",)"
                        R"("public_port":4000,"v":2,"remote_torrent_port":0})");
  EXPECT_EQ(client_->GetPublicAddr()->String(), "203.0.113.7:4000");
  EXPECT_FALSE(client_->IsRegistered());

  const int64_t t = client_->UnixNow();
  auto ok = Packet("register_success");
  ok.CanPingTorrentPort = true;
  relay_.SendTo(ok, control);
  ASSERT_TRUE(Eventually([&] { return client_->IsHealthy(); }));

  // Fresh up to T+119, stale from T+120.
  clock_.Advance(119s);
  EXPECT_EQ(client_->UnixNow(), t + 119);
  EXPECT_TRUE(client_->RegisterSuccessfulNotTooLongAgo());
  clock_.Advance(1s);
  EXPECT_FALSE(client_->RegisterSuccessfulNotTooLongAgo());
  EXPECT_FALSE(client_->IsRegistered());

  auto wrongIp = Packet("register_fail_incorrect_ip");
  relay_.SendTo(wrongIp, control);
  ASSERT_TRUE(Eventually([&] { return client_->ReceivedIncorrectPublicIp(); }));
}

TEST_F(RelayClientTest, PingsSlowDownOnceThePublicAddressIsKnown) {
  SockAddr control = StartAndReceivePing();
  auto pong = Packet("pong");
  pong.PublicIp = "203.0.113.7";
  pong.PublicPort = 4000;
  relay_.SendTo(pong, control);
  ASSERT_TRUE(Eventually([&] { return client_->GetPublicAddr().has_value(); }));
  // The ping loop sleeps 1 s after its write, then 600 s.
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.AwaitTimers(2));
  clock_.Advance(599s);
  EXPECT_FALSE(relay_.ReceiveAction("ping", std::chrono::milliseconds(100)).has_value());
  clock_.Advance(1s);
  EXPECT_TRUE(relay_.ReceiveAction("ping").has_value());
}

TEST_F(RelayClientTest, AddRouteOpensOneIncomingRoutePerKeyAndHandsItsListenerToTheEngine) {
  SockAddr control = Register();

  auto route = Packet("add_route");
  route.PeerId = "peerB";
  route.InfoHash = kHash;
  relay_.SendTo(route, control);
  auto reg = relay_.ReceiveAction("register_forwarder");
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->first, R"({"udp_forward_action":"register_forwarder","info_hash":")" + kHash +
                            R"(","sender_peer_id":"me","receiver_peer_id":"peerB","v":2,"remote_torrent_port":0})");
  auto call = calls_.Receive();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->peerId, "peerB");
  EXPECT_EQ(call->infoHash, kHash);
  // The route's own loopback address, not the one other local traffic uses.
  EXPECT_EQ(call->addr.rfind("127.", 0), 0u) << call->addr;
  EXPECT_NE(call->addr.rfind("127.0.0.1:", 0), 0u) << call->addr;

  // Again: the same tunnel, the callback again with the same address.
  relay_.SendTo(route, control);
  auto again = calls_.Receive();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->addr, call->addr);
  EXPECT_EQ(client_->HandlerCount(), 1u);

  // No info hash: filed under "forward", callback with an empty hash.
  auto bare = Packet("add_route");
  bare.PeerId = "peerC";
  relay_.SendTo(bare, control);
  auto bareCall = calls_.Receive();
  ASSERT_TRUE(bareCall.has_value());
  EXPECT_EQ(bareCall->infoHash, "");
  auto [h, key] = client_->GetHandler("forward", "peerC", false);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(key, "forward-peerC-false");

  // Own peer id, missing peer id, malformed info hash: nothing is made.
  auto self = Packet("add_route");
  self.PeerId = "me";
  relay_.SendTo(self, control);
  auto nobody = Packet("add_route");
  relay_.SendTo(nobody, control);
  auto badHash = Packet("add_route");
  badHash.PeerId = "peerD";
  badHash.InfoHash = "../../etc";
  relay_.SendTo(badHash, control);
  ASSERT_TRUE(logs_.WaitFor("Cannot create forwarder to self"));
  ASSERT_TRUE(logs_.WaitFor("Refused add_route for peer \"peerD\""));
  EXPECT_EQ(client_->HandlerCount(), 2u);
  EXPECT_FALSE(calls_.TryReceive().has_value());
}

TEST_F(RelayClientTest, RequestToConnectReachesTheCallbackOnlyWithAnIpv4Sender) {
  SockAddr control = Register();
  auto v6 = Packet("request_to_connect");
  v6.SenderIp = "2001:db8::2";
  v6.SenderPort = 6881;
  relay_.SendTo(v6, control);
  auto req = Packet("request_to_connect");
  req.SenderIp = "10.1.2.3";
  req.SenderPort = 6881;
  req.ReceiverPeerId = "me";
  req.InfoHash = kHash;
  relay_.SendTo(req, control);
  auto call = calls_.Receive();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->addr, "10.1.2.3:6881");
  EXPECT_EQ(call->peerId, "me");
  EXPECT_EQ(call->infoHash, kHash);
  EXPECT_TRUE(logs_.Contains("Failed to parse address 2001:db8::2:6881"));
  EXPECT_FALSE(calls_.TryReceive().has_value());

  client_->RequestPeerToConnect("10.9.9.9", 7000, "peerB", kHash);
  auto sent = relay_.ReceiveAction("request_to_connect");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->first, R"({"udp_forward_action":"request_to_connect","info_hash":")" + kHash +
                             R"(","sender_ip":"10.9.9.9","sender_port":7000,"sender_peer_id":"me",)"
                             R"("receiver_peer_id":"peerB","remote_torrent_port":0})");
}

TEST_F(RelayClientTest, RequestPeerToConnectWhileUnregisteredSendsNothing) {
  StartAndReceivePing();
  client_->RequestPeerToConnect("10.9.9.9", 7000, "peerB", kHash);
  EXPECT_TRUE(logs_.Contains("The UDP forward service is not registered"));
  EXPECT_FALSE(relay_.ReceiveAction("request_to_connect", std::chrono::milliseconds(100)).has_value());
}

TEST_F(RelayClientTest, StartWithoutRelayAddressStartsNothing) {
  auto idle = UdpForwarderClient::NewUdpForwarderClient("me", 1, std::nullopt, nullptr, "", clock_);
  idle->SetLog(logs_.Entry());
  idle->Start();
  EXPECT_FALSE(idle->IsServiceRunning());
  EXPECT_TRUE(logs_.Contains("error ForwardServerAddress is not set. Cannot start UDP forwarder"));
  auto h = idle->CreateForwardHandler(kHash, "peerB", true);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->Start().ok());
  EXPECT_TRUE(h->Stopped());
  idle->Stop();
}

// Stop ends every task while they are blocked: the receive loop in a read on
// the control socket, the ping and registration loops in sleeps, a tunnel's
// pumps in reads and its keep-alive in a sleep.
TEST_F(RelayClientTest, StopWhileBusyEndsEveryTask) {
  Register();
  auto tunnel = client_->CreateForwardHandler(kHash, "peerB", true);
  ASSERT_NE(tunnel, nullptr);
  ASSERT_TRUE(tunnel->Start().ok());
  ASSERT_TRUE(relay_.ReceiveAction("register_forwarder").has_value());

  auto stopped = std::async(std::launch::async, [&] { client_->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "Stop hung";
  EXPECT_TRUE(relay_.ReceiveAction("stop_forwarder").has_value());
  EXPECT_FALSE(client_->IsServiceRunning());
  EXPECT_EQ(client_->HandlerCount(), 0u);
  EXPECT_TRUE(tunnel->getConnToServer()->Closed());
  client_->Stop();  // twice is harmless
  tunnel->Stop();
  EXPECT_FALSE(tunnel->Start().ok());
}

}  // namespace
}  // namespace brindlemo::udp_forward_client
