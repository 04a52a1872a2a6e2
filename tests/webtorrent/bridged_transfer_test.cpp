// Two real engines that meet only through a WebSocket tracker (the npm
// bittorrent-tracker server) and bridged data channels: the tracker
// clients signal, the bridge carries the peer wire protocol over loopback
// TCP, and the file arrives byte-identical. Nothing else tells either
// engine where the other is (no HTTP tracker, DHT, local discovery or peer
// exchange), and every engine peer of either side sits at a bridge address.
// The data channels come from an in-process stand-in, then from the
// program's own WebRTC layer (ICE, DTLS and SCTP on loopback).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/linked_rtc.h"
#include "support/real_ws_tracker.h"
#include "torrentclient/engine_fixture.h"
#include "utils/loopback_ranges.h"
#include "webrtc/event_loop.h"
#include "webtorrent/webrtc_factory.h"

namespace brindlemo::webtorrent {
namespace {

using namespace std::chrono_literals;
namespace tc = torrentclient;

bool AtBridgeAddress(const std::string& ip) {
  in_addr a{};
  return ::inet_pton(AF_INET, ip.c_str(), &a) == 1 && utils::kBridgeLoopbackBlock.Contains(ntohl(a.s_addr));
}

// The keys of the connections whose data channel is open, by their reports.
std::set<std::string> OpenConnections(const std::map<std::string, std::string>& reports) {
  std::set<std::string> open;
  for (const auto& [key, report] : reports) {
    auto j = nlohmann::json::parse(report, nullptr, false);
    if (j.is_object() && j.contains("D1") && j["D1"].value("state", "") == "open") open.insert(key);
  }
  return open;
}

// One engine seeds a file, the other downloads it; each engine's WebRTC
// connections come from its own `factory()`.
void ExchangeAFile(const std::function<std::shared_ptr<PeerConnectionFactory>()>& factory) {
  testing::RealWsTracker tracker;
  if (!tracker.ok()) GTEST_FAIL() << tracker.Error();
  tc::testing::TempDir dir;
  auto config = [&] {
    auto c = tc::testing::QuietConfig(nullptr, {true, false});
    c.webrtc = factory();
    return c;
  };
  auto seeder = tc::CreateTorrentClient(config());
  auto downloader = tc::CreateTorrentClient(config());
  ASSERT_TRUE(seeder.ok() && downloader.ok());

  std::string src = dir / "src/file.bin";
  tc::testing::WriteRandomFile(src, 3 * 1024 * 1024 + 77, 5);
  tc::testing::TestOwner owner(**seeder);
  owner.trackers = {tracker.Url()};
  auto seeding = tc::SeedFileWithProgress(owner, src, nullptr, nullptr);
  ASSERT_TRUE(seeding.ok()) << seeding.error().Text();
  auto meta = (*seeding)->MetaInfo();
  ASSERT_TRUE(meta.ok());
  // The tracker passes offers only to peers already in the swarm.
  std::this_thread::sleep_for(1s);

  std::string dl = dir / "dl";
  std::filesystem::create_directories(dl);
  auto got = (*downloader)->AddTorrent(*meta, tc::FileStorage{dl, true, false});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  (*got)->DownloadAll();
  ASSERT_TRUE((*got)->Complete().WaitFor(120s)) << tracker.Stderr();
  EXPECT_EQ(tc::testing::ReadFile(dl + "/file.bin"), tc::testing::ReadFile(src));

  // Both sides list the WebRTC connection by its key, beside the offers
  // still waiting for an answer. (The seed announces at the tracker's
  // /announce path.)
  const std::string url = tracker.Url() + "/announce";
  auto viaBridgeOnly = [&](const auto& torrent) {
    auto peers = torrent.Peers();
    EXPECT_FALSE(peers.empty());
    for (const auto& p : peers) EXPECT_TRUE(AtBridgeAddress(p.ip)) << p.ip;
    std::set<std::string> open = OpenConnections(torrent.GetWebRtcPeerConnStats()[url]);
    EXPECT_FALSE(open.empty());
    return open;
  };
  const std::set<std::string> seedOpen = viaBridgeOnly(**seeding);
  viaBridgeOnly(**got);
  // Once the downloader is gone the seed's connection closes and leaves
  // its statistics.
  (void)(*downloader)->Close();
  auto listed = [&] {
    std::set<std::string> still;
    auto stats = (*seeding)->GetWebRtcPeerConnStats();
    for (const auto& [key, report] : stats[url]) {
      if (seedOpen.count(key)) still.insert(key);
    }
    return still;
  };
  EXPECT_TRUE(testing::Eventually([&] { return listed().empty(); }, 30s)) << listed().size() << " still listed";
  (void)(*seeder)->Close();
}

TEST(BridgedTransfer, EnginesThatMeetOnlyThroughAWebSocketTrackerExchangeAFile) {
  auto net = testing::LinkedRtcNetwork::Make();
  ExchangeAFile([&] { return net->NewFactory(); });
}

TEST(BridgedTransfer, EnginesExchangeAFileOverTheWebRtcLayer) {
  auto loop = webrtc::EventLoop::Start();
  ASSERT_TRUE(loop.ok()) << loop.error().Text();
  // Both engines share the process's one WebRTC loop.
  ExchangeAFile([&] {
    return std::make_shared<WebRtcFactory>(**loop, webrtc::PeerConnectionConfig{}, RemoteCandidates::kAny);
  });
}

}  // namespace
}  // namespace brindlemo::webtorrent
