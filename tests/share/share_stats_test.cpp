/*
 * Checks how a share turns raw byte counters into transfer rates, and how it works out the
 * progress of a cloud upload. The rate step is driven directly with made-up timestamps. The
 * fixture tests go through a whole ShareInfo, with a fake torrent supplying counters, peers and
 * size. Cloud progress can come from connected peers' pieces, the bytes a tracker reports as left,
 * or the share's own fields, and the tests pin how these combine.
 */
#include "client/share/share_stats.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client/share/share_info.h"
#include "share/share_fakes.h"
#include "support/fake_engine.h"

namespace brindlemo::client {
namespace {

using brindlemo::testing::FakeTorrent;
using testing::Eventually;
using namespace std::chrono_literals;

SystemTime T0() { return SystemTime(std::chrono::seconds(1'700'000'000)); }

TEST(TransferStatus, RateStep) {
  struct Sample {
    Duration at;
    int64_t down, up;
    bool computed;
    // Up comes first here, unlike the counters above, because Snapshot returns the pair as (up,
    // down).
    int64_t wantUp, wantDown;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
  };
  const Case cases[] = {
      {"first sample only records", {{0s, 5'000, 7'000, false, 0, 0}}},
      {"two seconds apart",
       {{0s, 1'000'000, 0, false, 0, 0}, {2s, 3'000'000, 500, true, 250, 1'000'000}}},
      {"half a second later changes nothing",
       {{0s, 0, 0, false, 0, 0}, {1s, 100, 100, true, 100, 100}, {1500ms, 900, 900, false, 100, 100},
        // measured from the last accepted sample (1 s, 100), not the skipped one
        {2s, 300, 300, true, 200, 200}}},
      {"a counter going down gives 0", {{0s, 1000, 1000, false, 0, 0}, {1s, 400, 1600, true, 600, 0}}},
      {"fractional seconds truncate", {{0s, 0, 0, false, 0, 0}, {1500ms, 1000, 10, true, 6, 666}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferStatus status;
    EXPECT_EQ(status.Snapshot(), (std::pair<int64_t, int64_t>{0, 0}));
    for (const auto& s : c.samples) {
      EXPECT_EQ(status.SampleCounters(T0() + s.at, s.down, s.up), s.computed);
      EXPECT_EQ(status.Snapshot(), (std::pair<int64_t, int64_t>{s.wantUp, s.wantDown}));
    }
  }
}

// The match is case-sensitive and anchored at the start, and the bare five-letter prefix is
// enough.
TEST(CloudPeerId, Prefix) {
  EXPECT_TRUE(IsCloudPeerId("cloudABCDEFGHIJKLMNO"));
  EXPECT_TRUE(IsCloudPeerId("cloud"));
  EXPECT_FALSE(IsCloudPeerId("clou"));
  EXPECT_FALSE(IsCloudPeerId("brndcloudXXXXXXXXXXX"));
  EXPECT_FALSE(IsCloudPeerId("Cloud123"));
}

class ShareStats : public testing::ShareFixture {
 protected:
  // A share bound to a torrent of 10 pieces of 100 bytes, with the info known.
  std::shared_ptr<ShareInfo> Bound(bool cloudActive) {
    auto share = MakeShare();
    share->EditFields([&](ShareFields& f) { f.CloudUploadActive = cloudActive; });
    torrent = FakeTorrent::Make(40);
    // Ten pieces of 100 bytes make 1000 in total, so one piece is worth 10 percent in the tests
    // below.
    torrent->SetInfo(10, 100, 1000);
    share->SetTorrent(torrent);
    return share;
  }

  // Marks the first `have` pieces as owned. It must not exceed 10, the size of the bitfield, which
  // matches the torrent made by Bound.
  static torrentclient::PeerInfo Peer(const std::string& id, int have) {
    torrentclient::PeerInfo p;
    p.peer_id = id;
    p.pieces.assign(10, false);
    for (int i = 0; i < have; ++i) p.pieces[i] = true;
    return p;
  }

  // Set by Bound; it stays null in tests that call MakeShare alone.
  std::shared_ptr<FakeTorrent> torrent;
};

TEST_F(ShareStats, NeverSampledShareHasNoRates) {
  auto share = MakeShare();
  EXPECT_EQ(share->UpAndDownloadSpeed(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(ShareStats, SamplerCountsEnginePayloadAndHttpBytesEachSecond) {
  auto share = Bound(false);
  // Set before Start so that the first sample records 1000 and 10 as the baseline.
  torrent->SetPayload(1000, 10);
  share->Start();
  // The first sample is taken once the torrent is known; then a ticker runs.
  ASSERT_TRUE(clock.AwaitTimers(2));  // statistics and bytes-left saver tickers
  // The counters may change only after the tickers exist; otherwise the baseline could already
  // hold the new values and the rate would be 0.
  torrent->SetPayload(3000, 20);
  share->HttpBytes() += 500;
  share->HttpUpBytes() += 90;
  clock.Advance(1s);
  // The sampler works in the background, so the result is polled. Down is 2000 payload bytes plus
  // 500 over HTTP, and up is 10 plus 90, all within one second.
  ASSERT_TRUE(Eventually([&] { return share->UpAndDownloadSpeed().second != 0; }));
  EXPECT_EQ(share->UpAndDownloadSpeed(), (std::pair<int64_t, int64_t>{100, 2500}));

  // The rates outlive the share's stop.
  share->Stop();
  ASSERT_TRUE(share->JoinTasks());
  EXPECT_EQ(share->UpAndDownloadSpeed(), (std::pair<int64_t, int64_t>{100, 2500}));
}

TEST_F(ShareStats, SamplerEndsOnStopWithoutATorrent) {
  auto share = MakeShare();
  // No torrent ever arrives, so Stop has to end the sampler's wait or JoinTasks would not succeed.
  share->Start();
  share->Stop();
  EXPECT_TRUE(share->JoinTasks());
}

TEST_F(ShareStats, CloudProgressIsARunningMaximumWhileTheUploadIsActive) {
  auto share = Bound(true);
  // The cloud peer has 4 of 10 pieces, giving 40. The other peer's 9 pieces would give 90 if they
  // counted.
  torrent->SetPeers({Peer("cloudAAAAAAAAAAAAAAA", 4), Peer("brndBBBBBBBBBBBBBBBB", 9)});
  share->samplePeerSpeeds();
  EXPECT_DOUBLE_EQ(share->CloudUploadProgress(), 40) << "only cloud peers count";

  torrent->SetPeers({});  // the cloud peer disconnects
  share->samplePeerSpeeds();
  EXPECT_DOUBLE_EQ(share->CloudUploadProgress(), 40);
  EXPECT_FALSE(share->CloudPeerComplete());

  torrent->SetPeers({Peer("cloudAAAAAAAAAAAAAAA", 10)});
  share->samplePeerSpeeds();
  EXPECT_DOUBLE_EQ(share->CloudUploadProgress(), 100);
  EXPECT_TRUE(share->CloudPeerComplete());

  share->EditFields([](ShareFields& f) { f.CloudUploadActive = false; });
  share->samplePeerSpeeds();
  EXPECT_DOUBLE_EQ(share->CloudUploadProgress(), 0) << "no cloud upload reported: no progress";
}

TEST_F(ShareStats, CompletedCloudUploadShowsFullProgress) {
  // No peers are set, so the 100 comes from the completed field alone.
  auto share = Bound(true);
  share->EditFields([](ShareFields& f) { f.CloudUploadCompleted = true; });
  share->samplePeerSpeeds();
  EXPECT_DOUBLE_EQ(share->CloudUploadProgress(), 100);
}

TEST_F(ShareStats, TrackerListLeftMarksTheCloudPeer) {
  auto share = Bound(true);
  share->ObserveCloudPeerLeft(1001);  // above the torrent's length: ignored
  share->ObserveCloudPeerLeft(-1);
  EXPECT_DOUBLE_EQ(share->CloudUploadProgress(), 0);
  // 750 of 1000 bytes are there, hence 75.
  share->ObserveCloudPeerLeft(250);
  EXPECT_DOUBLE_EQ(share->CloudUploadProgress(), 75);
  EXPECT_FALSE(share->CloudPeerComplete());
  share->ObserveCloudPeerLeft(0);
  EXPECT_TRUE(share->CloudPeerComplete()) << "no connection needed";
  EXPECT_DOUBLE_EQ(share->CloudUploadProgress(), 100);
  EXPECT_FALSE(share->MarkCloudPeerComplete()) << "set once, never again";
}

TEST_F(ShareStats, ObserveWithoutKnownInfoDoesNothing) {
  auto share = MakeShare();
  share->ObserveCloudPeerLeft(0);
  // This torrent is bound but has no SetInfo call, so a report of 0 bytes left cannot be judged
  // against a length.
  auto pending = FakeTorrent::Make(41);
  share->SetTorrent(pending);
  share->ObserveCloudPeerLeft(0);
  EXPECT_FALSE(share->CloudPeerComplete());
}

TEST_F(ShareStats, MarkCloudPeerCompleteOnlyTheFirstTime) {
  auto share = MakeShare();
  EXPECT_TRUE(share->MarkCloudPeerComplete());
  EXPECT_FALSE(share->MarkCloudPeerComplete());
  EXPECT_TRUE(share->CloudPeerComplete());
}

TEST_F(ShareStats, DoneWithCloudPeersNeedsOurOwnTorrentComplete) {
  auto share = Bound(true);
  share->EditFields([](ShareFields& f) { f.CloudUploadCompleted = true; });
  EXPECT_TRUE(share->CloudUploadIsComplete());
  // The cloud side is complete, but our own torrent still lacks data, and both are required.
  EXPECT_FALSE(share->DoneWithCloudPeers());
  torrent->CompleteAll();
  EXPECT_TRUE(share->DoneWithCloudPeers());

  auto other = MakeShare("o");
  EXPECT_FALSE(other->CloudUploadIsComplete());
  // The peer mark alone also counts as completion, without the CloudUploadCompleted field.
  other->MarkCloudPeerComplete();
  EXPECT_TRUE(other->CloudUploadIsComplete());
}

}  // namespace
}  // namespace brindlemo::client
