// Two real engines that meet only through a WebSocket tracker (the npm
// bittorrent-tracker server) and exchange a file over the program's own
// WebRTC layer: ICE, DTLS and SCTP on loopback, the bridge carrying the peer
// wire protocol. Nothing else tells either engine where the other is (no
// HTTP tracker, DHT, local discovery or peer exchange), and every engine
// peer of either side sits at a bridge address.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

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

TEST(WebRtcTransfer, EnginesThatMeetOnlyOverWebRtcExchangeAFile) {
  testing::RealWsTracker tracker;
  if (!tracker.ok()) GTEST_FAIL() << tracker.Error();
  auto loop = webrtc::EventLoop::Start();
  ASSERT_TRUE(loop.ok()) << loop.error().Text();
  tc::testing::TempDir dir;
  // Both engines share the process's one WebRTC loop.
  auto config = [&] {
    auto c = tc::testing::QuietConfig(nullptr, {true, false});
    c.webrtc = std::make_shared<WebRtcFactory>(**loop, webrtc::PeerConnectionConfig{});
    return c;
  };
  auto seeder = tc::CreateTorrentClient(config());
  auto downloader = tc::CreateTorrentClient(config());
  ASSERT_TRUE(seeder.ok() && downloader.ok());

  std::string src = dir / "src/file.bin";
  tc::testing::WriteRandomFile(src, 5 * 1024 * 1024 + 333, 9);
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

  auto allBridged = [](const auto& torrent) {
    auto peers = torrent.Peers();
    EXPECT_FALSE(peers.empty());
    for (const auto& p : peers) EXPECT_TRUE(AtBridgeAddress(p.ip)) << p.ip;
  };
  allBridged(**seeding);
  allBridged(**got);
  const std::string url = tracker.Url() + "/announce";
  EXPECT_FALSE((*got)->GetWebRtcPeerConnStats()[url].empty());
  (void)(*downloader)->Close();
  (void)(*seeder)->Close();
}

}  // namespace
}  // namespace brindlemo::webtorrent
