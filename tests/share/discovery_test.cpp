// Peer discovery: the tracker list's filter and fingerprint, the loops'
// periods walked on a fake clock, the tags of the peers added, and the
// relay seam driven by the tunnel rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/share/peer_discovery.h"
#include "client/share/share_info.h"
#include "share/share_fakes.h"
#include "support/fake_engine.h"
#include "utils/clock.h"

namespace brindlemo::client {
namespace {

using brindlemo::testing::FakeTorrent;
using messages::PeerInfo;
using messages::PeersInfoResponse;
using testing::Eventually;
using testing::ShareFixture;

const std::string kCloudId = "cloudAAAAAAAAAAAAAAA";  // 20 bytes
const std::string kOwnId = "brndTESTTESTTESTTEST";

PeerInfo Peer(std::string ip, int64_t port, std::string id = "brndPEERPEERPEERPEER", int64_t left = 100) {
  PeerInfo p;
  p.Ip = std::move(ip);
  p.Port = port;
  p.PeerId = std::move(id);
  p.Left = left;
  return p;
}

// The manager side of the loops: answers the tracker's list from state and
// records each question and each extra address published.
class FakeDiscoveryHost : public DiscoveryHost {
 public:
  std::optional<PeersInfoResponse> GetPeersInfo(const std::string& infoHash, const std::string& peerId) override {
    asks.TrySend(infoHash);
    std::lock_guard lock(mu);
    return peers;
  }
  Status AddExtraIp(const std::string& infoHash, const std::string& ip, int port, const std::string& type,
                    const std::string& peerId, int64_t left) override {
    published.TrySend(fmt::format("{} {} {} {} {} {}", infoHash, ip, port, type, peerId, left));
    return Ok();
  }
  std::string PeerId() override { return kOwnId; }
  int ListenPort() override { return 6881; }
  std::string GetForwardServerAddress() override {
    std::lock_guard lock(mu);
    return relayAddress;
  }
  std::string AppName() override {
    std::lock_guard lock(mu);
    return appName;
  }
  Result<std::string> GetOutboundIP() override { return std::string("192.168.1.20"); }
  bool ServiceIsLocal() override { return serviceLocal; }

  void Answer(std::vector<PeerInfo> list) {
    PeersInfoResponse r;
    r.Success = true;
    r.Peers = std::move(list);
    std::lock_guard lock(mu);
    peers = std::move(r);
  }

  Channel<std::string> asks{1024};
  Channel<std::string> published{1024};
  std::mutex mu;
  std::optional<PeersInfoResponse> peers;
  bool serviceLocal = false;
  std::string relayAddress = "127.0.0.1:9999";
  std::string appName = "brindlemo-client";
};

class FakeTunnel : public ForwardTunnel {
 public:
  Status Start() override {
    ++starts;
    return Ok();
  }
  std::atomic<int> starts{0};
};

// The relay client's tunnel table as peer discovery sees it.
class FakeTunnels : public ForwardTunnelFactory {
 public:
  std::string OwnPeerId() const override { return kOwnId; }
  std::shared_ptr<ForwardTunnel> CreateForwardHandler(const std::string& infoHash, const std::string& target,
                                                      bool outgoing) override {
    std::lock_guard lock(mu);
    created.push_back(target + (outgoing ? " out" : " in"));
    auto& t = tunnels[target];
    if (!t) t = std::make_shared<FakeTunnel>();
    return t;
  }
  std::vector<std::string> Created() {
    std::lock_guard lock(mu);
    return created;
  }
  std::mutex mu;
  std::vector<std::string> created;
  std::map<std::string, std::shared_ptr<FakeTunnel>> tunnels;
};

// Waits (bounded) for the next value; none when nothing comes in time.
std::optional<std::string> Next(Channel<std::string>& ch, Duration timeout = std::chrono::seconds(5)) {
  if (WaitAnyFor({&ch}, timeout) != 0) return std::nullopt;
  return ch.TryReceive();
}

class DiscoveryTest : public ShareFixture {
 protected:
  // A running share with a torrent of 4 pieces of 100 bytes, none had.
  std::shared_ptr<ShareInfo> RunningShare() {
    auto share = MakeShare();
    torrent = FakeTorrent::Make(7);
    torrent->SetInfo(4, 100, 400);
    share->SetInfoHash(torrent->GetInfoHash().Hex());
    share->Start();
    share->SetTorrent(torrent);
    return share;
  }

  // Walks the discovery clock to `gap` after the last pass: nothing just
  // before, one question to the tracker at the boundary.
  void ExpectNextPassAfter(Duration gap) {
    ASSERT_TRUE(dclock.AwaitTimers(1));
    dclock.Advance(gap - std::chrono::milliseconds(1));
    EXPECT_FALSE(Next(host.asks, std::chrono::milliseconds(30))) << "a pass came before its time";
    dclock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(Next(host.asks)) << "no pass at the boundary";
  }

  FakeClock dclock;
  FakeDiscoveryHost host;
  FakeTunnels tunnels;
  std::shared_ptr<FakeTorrent> torrent;
  // Declared last: its loops end before the fakes they use go.
  std::unique_ptr<PeerDiscovery> discovery = std::make_unique<PeerDiscovery>(host, utils::Log(), dclock);

  void TearDown() override {
    ShareFixture::TearDown();
    discovery.reset();
  }
};

TEST(TrackerPeersTest, FiltersTheTrackerList) {
  PeersInfoResponse r;
  r.Peers = {
      Peer("203.0.113.5", 6881),                       // kept
      Peer("203.0.113.6", 6881, kOwnId),               // ourselves
      Peer("", 6881),                                  // no address
      Peer("203.0.113.7", 0),                          // port out of range
      Peer("203.0.113.8", 65536),                      // port out of range
      Peer("127.0.0.1", 6881),                         // loopback
      Peer("169.254.1.1", 6881),                       // link-local
      Peer("224.0.0.1", 6881),                         // multicast
      Peer("0.0.0.0", 6881),                           // unspecified
      Peer("not-an-ip", 6881),                         // not an address
      Peer("::ffff:203.0.113.5", 6881),                // same as the first, mapped
      Peer("2001:db8::1", 51413),                      // kept, IPv6
      Peer("203.0.113.9", 6881, "brndSEEDSEEDSEEDSEED", 0),  // a seeder
  };
  auto incomplete = TrackerPeers(&r, kOwnId, false);
  ASSERT_EQ(incomplete.size(), 3u);
  EXPECT_EQ(incomplete[0].ip, "203.0.113.5");
  EXPECT_EQ(incomplete[1].ip, "2001:db8::1");
  EXPECT_EQ(incomplete[2].ip, "203.0.113.9");
  for (const auto& p : incomplete) {
    EXPECT_EQ(p.source, "Tr");
    EXPECT_TRUE(p.peer_id.empty());
  }
  // A complete share adds no other complete peer.
  EXPECT_EQ(TrackerPeers(&r, kOwnId, true).size(), 2u);
  EXPECT_TRUE(TrackerPeers(nullptr, kOwnId, false).empty());

  EXPECT_EQ(trackerPeerFingerprint(incomplete), "203.0.113.5:6881,203.0.113.9:6881,[2001:db8::1]:51413");
  EXPECT_EQ(trackerPeerFingerprint({}), "");
}

TEST(TrackerPeersTest, IntervalDoublesToItsCeilingAndRestartsOnChange) {
  std::vector<int> passes{0};
  Duration interval{0};
  int at = 0;
  for (int i = 0; i < 6; ++i) {
    interval = nextTrackerPeerInterval(interval, false, false);
    at += static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
    passes.push_back(at);
  }
  EXPECT_EQ(passes, (std::vector<int>{0, 1, 3, 7, 15, 25, 35}));

  EXPECT_EQ(nextTrackerPeerInterval(std::chrono::seconds(8), true, false), std::chrono::seconds(1));
  EXPECT_EQ(nextTrackerPeerInterval(std::chrono::seconds(40), false, true), std::chrono::seconds(60));
  EXPECT_EQ(nextTrackerPeerInterval(std::chrono::seconds(60), false, true), std::chrono::seconds(60));
  // Active peers gone while the interval is past the idle ceiling.
  EXPECT_EQ(nextTrackerPeerInterval(std::chrono::seconds(60), false, false), std::chrono::seconds(1));
}

TEST_F(DiscoveryTest, TrackerLoopPollsAtItsBoundariesAndAddsTrackerPeers) {
  auto share = RunningShare();
  host.Answer({Peer("203.0.113.5", 6881), Peer("127.0.0.1", 6881)});
  discovery->StartTrackerPeerLoop(share);
  ASSERT_TRUE(Next(host.asks));
  for (int gap : {1, 2, 4, 8, 10, 10}) ExpectNextPassAfter(std::chrono::seconds(gap));

  // One dialable peer per pass (added just after the question).
  ASSERT_TRUE(Eventually([&] { return torrent->AddedPeers().size() == 7; }));
  auto added = torrent->AddedPeers();
  EXPECT_EQ(added[0].ip, "203.0.113.5");
  EXPECT_EQ(added[0].source, "Tr");

  // A change of the list brings the interval back to one second.
  host.Answer({Peer("203.0.113.6", 6881)});
  ExpectNextPassAfter(std::chrono::seconds(10));
  ExpectNextPassAfter(std::chrono::seconds(1));

  share->Stop();
  EXPECT_TRUE(Eventually([&] { return dclock.PendingTimers() == 0; })) << "the loop did not end with its share";
}

TEST_F(DiscoveryTest, LocalAddressIsPublishedAtOnceAndEveryMinute) {
  ::setenv("TORRENT_ADVERTISE_IP", "  10.0.0.5 ", 1);
  ::unsetenv("TORRENT_ADVERTISE_PORT");
  auto share = RunningShare();
  discovery->StartPublishLocalIpLoop(share, kOwnId);
  std::string expected = fmt::format("{} 10.0.0.5 6881 local {} 400", torrent->GetInfoHash().Hex(), kOwnId);
  EXPECT_EQ(Next(host.published), expected);
  ASSERT_TRUE(dclock.AwaitTimers(1));
  dclock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(Next(host.published, std::chrono::milliseconds(30)));
  dclock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Next(host.published), expected);

  // Without the variable, the outbound address.
  ::unsetenv("TORRENT_ADVERTISE_IP");
  ASSERT_TRUE(dclock.AwaitTimers(1));
  dclock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(Next(host.published),
            fmt::format("{} 192.168.1.20 6881 local {} 400", torrent->GetInfoHash().Hex(), kOwnId));
}

TEST_F(DiscoveryTest, InvalidAdvertisedAddressOrPortPublishesNothing) {
  auto share = RunningShare();
  struct Case {
    const char* ip;
    const char* port;
  };
  for (const Case& c : {Case{"10.0.0.5", "0"}, Case{"10.0.0.5", "65536"}, Case{"10.0.0.x", "6881"}}) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.port);
    ::setenv("TORRENT_ADVERTISE_IP", c.ip, 1);
    ::setenv("TORRENT_ADVERTISE_PORT", c.port, 1);
    PeerDiscovery once(host, utils::Log(), dclock);
    once.publishLocalIp(*share, kOwnId);
    EXPECT_FALSE(Next(host.published, std::chrono::milliseconds(10)));
  }
  ::unsetenv("TORRENT_ADVERTISE_IP");
  ::unsetenv("TORRENT_ADVERTISE_PORT");
}

TEST(CloudPeerTest, DirectEndpointNeedsACloudIdOfTwentyBytesAndAnAddress) {
  struct Case {
    PeerInfo peer;
    bool usable;
  };
  Case cases[] = {
      {Peer(" 203.0.113.5 ", 6881, kCloudId), true},
      {Peer("203.0.113.5", 6881, kCloudId.substr(0, 19)), false},
      {Peer("203.0.113.5", 6881, kCloudId + "A"), false},
      {Peer("203.0.113.5", 6881, "brndAAAAAAAAAAAAAAAA"), false},
      {Peer("nowhere", 6881, kCloudId), false},
      {Peer("203.0.113.5", 0, kCloudId), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer.PeerId + " " + c.peer.Ip);
    auto rec = directCloudPeerInfo(c.peer);
    ASSERT_EQ(rec.has_value(), c.usable);
    if (!rec) continue;
    EXPECT_EQ(rec->ip, "203.0.113.5");
    EXPECT_EQ(rec->port, 6881);
    EXPECT_EQ(rec->source, "M");
    EXPECT_EQ(rec->peer_id, kCloudId);
    EXPECT_TRUE(rec->tcp_only);
  }
}

TEST_F(DiscoveryTest, OneCloudLoopPerShare) {
  auto share = MakeShare();
  EXPECT_EQ(beginCloudDiscoveryLoop(*share), std::make_pair(uint64_t{1}, true));
  EXPECT_EQ(beginCloudDiscoveryLoop(*share), std::make_pair(uint64_t{1}, false));
  finishCloudDiscoveryLoop(*share, 0);  // a late end of an older loop
  EXPECT_EQ(beginCloudDiscoveryLoop(*share), std::make_pair(uint64_t{1}, false));
  finishCloudDiscoveryLoop(*share, 1);
  EXPECT_EQ(beginCloudDiscoveryLoop(*share), std::make_pair(uint64_t{2}, true));
}

TEST_F(DiscoveryTest, CloudPeerIsDialledDirectlyThenTunnelledAfterItsGracePeriod) {
  auto share = RunningShare();
  PeerInfo cloud = Peer("203.0.113.50", 7000, kCloudId, 400);
  PeerInfo other = Peer("203.0.113.5", 6881, "brndOTHEROTHEROTHERX", 400);
  PeerInfo self = Peer("203.0.113.6", 6881, kOwnId, 400);
  host.Answer({cloud, other, self});
  service.AnswerPeers(host.peers);

  discovery->ConnectToCloudPeersDirectly(*share);
  auto added = torrent->AddedPeers();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].source, "M");
  EXPECT_EQ(added[0].peer_id, kCloudId);
  ASSERT_TRUE(share->GetLatestPeerInfo());
  EXPECT_EQ(share->GetLatestPeerInfo()->Peers.size(), 3u);

  // 4 s after the first dial: tunnels to the other peer only.
  dclock.Advance(std::chrono::seconds(4));
  discovery->StartUDPForwardingTunnel(*share, tunnels);
  EXPECT_EQ(tunnels.Created(), (std::vector<std::string>{"brndOTHEROTHEROTHERX out"}));
  EXPECT_EQ(tunnels.tunnels["brndOTHEROTHEROTHERX"]->starts, 1);

  // Past the grace period, but connected over TCP: still no tunnel.
  dclock.Advance(std::chrono::seconds(6));
  torrentclient::PeerInfo conn;
  conn.peer_id = kCloudId;
  conn.transport = "tcp";
  torrent->SetPeers({conn});
  discovery->StartUDPForwardingTunnel(*share, tunnels);
  EXPECT_EQ(tunnels.Created().size(), 2u);
  EXPECT_EQ(tunnels.Created().back(), "brndOTHEROTHEROTHERX out");

  // Over uTP only: the cloud peer gets its tunnel.
  conn.transport = "utp";
  torrent->SetPeers({conn});
  discovery->StartUDPForwardingTunnel(*share, tunnels);
  auto created = tunnels.Created();
  EXPECT_NE(std::find(created.begin(), created.end(), kCloudId + " out"), created.end());

  // Dialled again on the next pass, but logged as new only once.
  discovery->ConnectToCloudPeersDirectly(*share);
  EXPECT_EQ(torrent->AddedPeers().size(), 2u);
}

// A self-declared cloud peer at this machine or its link is dialled only
// when the service itself runs on this machine.
TEST_F(DiscoveryTest, CloudPeersAtLocalAddressesAreDialledOnlyForALocalService) {
  struct Case {
    const char* ip;
    bool serviceLocal;
    bool dialled;
  };
  for (const auto& c : {Case{"127.0.0.1", false, false}, Case{"169.254.3.4", false, false},
                        Case{"::ffff:127.0.0.2", false, false}, Case{"fe80::1", false, false},
                        Case{"10.0.0.7", false, true}, Case{"127.0.0.1", true, true}}) {
    SCOPED_TRACE(fmt::format("{} local={}", c.ip, c.serviceLocal));
    host.serviceLocal = c.serviceLocal;
    auto share = RunningShare();
    host.Answer({Peer(c.ip, 7000, kCloudId, 400)});
    discovery->ConnectToCloudPeersDirectly(*share);
    EXPECT_EQ(torrent->AddedPeers().size(), c.dialled ? 1u : 0u);
  }
}

TEST_F(DiscoveryTest, SeedAppDialsCloudPeersButOpensNoTunnels) {
  host.appName = "seed";
  auto share = RunningShare();
  host.Answer({Peer("203.0.113.50", 7000, kCloudId, 400), Peer("203.0.113.5", 6881)});
  service.AnswerPeers(host.peers);
  discovery->StartUdpForwardingLoop(share, &tunnels);
  ASSERT_TRUE(Next(host.asks));
  EXPECT_TRUE(Eventually([&] { return torrent->AddedPeers().size() == 1; }));
  ASSERT_TRUE(dclock.AwaitTimers(1));
  EXPECT_TRUE(tunnels.Created().empty());
  // A second start while the loop runs does nothing.
  discovery->StartUdpForwardingLoop(share, &tunnels);
  EXPECT_FALSE(Next(host.asks, std::chrono::milliseconds(30)));
}

TEST_F(DiscoveryTest, CloudLoopBacksOffAndEndsOnceNothingIsLeftToTransfer) {
  auto share = RunningShare();
  host.Answer({Peer("203.0.113.5", 6881)});
  service.AnswerPeers(host.peers);
  discovery->StartUdpForwardingLoop(share, &tunnels);
  ASSERT_TRUE(Next(host.asks));
  for (int gap : {1, 2, 4}) ExpectNextPassAfter(std::chrono::seconds(gap));
  EXPECT_EQ(tunnels.Created().front(), "brndPEERPEERPEERPEER out");

  // The download completes: a download has no cloud upload, so the next
  // pass ends the loop and clears its mark.
  torrent->CompleteAll();
  ASSERT_TRUE(dclock.AwaitTimers(1));
  dclock.Advance(std::chrono::seconds(8));
  EXPECT_TRUE(Eventually([&] { return dclock.PendingTimers() == 0; }));
  EXPECT_FALSE(Next(host.asks, std::chrono::milliseconds(30)));
  EXPECT_EQ(beginCloudDiscoveryLoop(*share).second, true);
}

TEST_F(DiscoveryTest, CompleteUploaderNeedsTheCloudOnlyWhileItsUploadRuns) {
  auto share = RunningShare();
  EXPECT_TRUE(needsCloudPeerDiscovery(*share));  // still lacks bytes
  torrent->CompleteAll();
  EXPECT_FALSE(needsCloudPeerDiscovery(*share));
  share->EditFields([](ShareFields& f) {
    f.UploaderToken = "secret";
    f.CloudUploadActive = true;
  });
  EXPECT_TRUE(needsCloudPeerDiscovery(*share));
  share->EditFields([](ShareFields& f) { f.CloudUploadCompleted = true; });
  EXPECT_FALSE(needsCloudPeerDiscovery(*share));
}

}  // namespace
}  // namespace brindlemo::client
