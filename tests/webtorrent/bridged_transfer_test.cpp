// Two real engines that meet only through a WebSocket tracker (the npm
// bittorrent-tracker server) and bridged data channels: the tracker
// clients signal, the bridge carries the peer wire protocol over loopback
// TCP, and the file arrives byte-identical. The WebRTC transport itself is
// an in-process stand-in here.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/linked_rtc.h"
#include "support/real_ws_tracker.h"
#include "torrentclient/engine_fixture.h"

namespace brindlemo::webtorrent {
namespace {

using namespace std::chrono_literals;
namespace tc = torrentclient;

TEST(BridgedTransfer, EnginesThatMeetOnlyThroughAWebSocketTrackerExchangeAFile) {
  testing::RealWsTracker tracker;
  if (!tracker.ok()) GTEST_FAIL() << tracker.Error();
  auto net = testing::LinkedRtcNetwork::Make();
  tc::testing::TempDir dir;
  auto config = [&] {
    auto c = tc::testing::QuietConfig(nullptr, {true, false});
    c.webrtc = net->NewFactory();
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
  ASSERT_TRUE((*got)->Complete().WaitFor(60s)) << tracker.Stderr();
  EXPECT_EQ(tc::testing::ReadFile(dl + "/file.bin"), tc::testing::ReadFile(src));

  // The seeder's engine saw the downloader arrive from a bridge address,
  // and both sides list the WebRTC connection by its key.
  bool bridged = false;
  for (const auto& p : (*seeding)->Peers()) bridged |= p.ip.rfind("127.66.", 0) == 0;
  EXPECT_TRUE(bridged);
  // (The seed announces at the tracker's /announce path.)
  const std::string url = tracker.Url() + "/announce";
  EXPECT_FALSE((*got)->GetWebRtcPeerConnStats()[url].empty());
  EXPECT_FALSE((*seeding)->GetWebRtcPeerConnStats()[url].empty());
  (void)(*downloader)->Close();
  (void)(*seeder)->Close();
}

}  // namespace
}  // namespace brindlemo::webtorrent
