/*
 * Exercises the download of a share's cloud copy over HTTP into a torrent, first as a bare fetch
 * and then through the downloader that decides whether to pull at all. A local HTTP server plays
 * the store with queued answers, and a recording torrent keeps what was written and can fail or
 * throw on demand. Time comes from fake clocks, so stall and speed limits pass only when a test
 * advances them; a test must first wait until the timers are armed. One test uses a real engine,
 * to check that a corrupt piece ends the pull.
 */
#include "client/cloud/cloud_download.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "client/share/share_info.h"
#include "cloud/cloud_support.h"
#include "support/fake_engine.h"
#include "support/fixture_http.h"
#include "torrentclient/engine_fixture.h"

namespace brindlemo::client::testing {
namespace {

using brindlemo::testing::FakeTorrent;
using brindlemo::testing::FixtureHttpServer;
using brindlemo::testing::FixtureResponse;

constexpr int kMiB = 1 << 20;

// A fake torrent that keeps what was written into it and can fail the
// check of chosen pieces.
class RecordingTorrent : public FakeTorrent {
 public:
  RecordingTorrent() : FakeTorrent(torrentclient::InfoHash{}, "file.bin") {}
  // Records the data before anything can go wrong, so Written also holds pieces that then throw or
  // fail their check.
  Status WritePiece(int piece, std::string_view data) override {
    {
      // The lock covers the map alone and is released before the piece change is published or the
      // base class is called, so nothing they set off runs under it.
      std::lock_guard lock(mu_);
      written_[piece] = std::string(data);
    }
    // The error text of EAGAIN is what AThrowingStorageEndsThePullNotTheProcess looks for in the
    // log.
    if (throwOnWrite_) throw std::system_error(EAGAIN, std::generic_category(), "thread creation");
    peakThreads_ = std::max(peakThreads_.load(), ThreadCount());
    // A bad piece announces a change without becoming complete, which is how a failed hash check
    // looks to the pull. The write itself still succeeds.
    if (bad_.count(piece)) {
      PublishPieceChange(piece);
      return Ok();
    }
    return FakeTorrent::WritePiece(piece, data);
  }
  // The threads of this process, as the kernel counts them.
  static int ThreadCount() {
    int n = 0;
    // Linux keeps one directory here for each thread of the process.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  }
  std::map<int, std::string> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Read without the lock while pieces are written, so it has to be filled before the pull starts.
  std::set<int> bad_;
  std::atomic<bool> throwOnWrite_{false};
  std::atomic<int> peakThreads_{0};

 private:
  mutable std::mutex mu_;
  std::map<int, std::string> written_;
};

// Joins the pieces in order, so piece i begins at byte i * pieceLength, as in a whole cloud copy.
std::string Content(int pieces, int pieceLength) {
  std::string s;
  for (int i = 0; i < pieces; ++i) s += PieceBytes(i, pieceLength);
  return s;
}

// Ten pieces of 1 MiB each. The listed ones are marked both had and written, so a pull has to
// leave them out.
std::shared_ptr<RecordingTorrent> TenPieces(std::vector<int> complete) {
  auto t = std::make_shared<RecordingTorrent>();
  t->SetInfo(10, kMiB, int64_t{10} * kMiB);
  for (int i : complete) {
    t->SetPieceHad(i);
    t->SetPieceWritten(i);
  }
  return t;
}

// One pull of `t` from `url` with the cloud download's own client, no speed
// check and a clock nobody moves (these pulls never wait); `bytes`, when
// given, gets the piece bytes it counted.
Status Fetch(const std::string& url, torrentclient::Torrent& t, int64_t* bytes = nullptr) {
  std::atomic<int64_t> counter{0};
  FakeClock clock;
  Status st = fetchTorrentOverHTTP(Context::Background(), NewCloudDownloadHttpClient(), url, t, counter, nullptr, clock);
  // Copied out whether the pull succeeded or not, so a failed pull can be measured too.
  if (bytes) *bytes = counter.load();
  return st;
}

// A header that was not sent and one sent empty both give an empty string.
std::string Header(const brindlemo::testing::FixtureRequest& r, const std::string& name) {
  auto it = r.Headers.find(name);
  return it == r.Headers.end() ? "" : it->second;
}

TEST(CloudDownloadUrl, LogsTheAddressWithoutQueryFragmentOrUser) {
  // User, query and fragment can carry credentials, so they are cut off. Text that does not parse
  // is replaced as a whole, so that none of it gets through.
  EXPECT_EQ(urlWithoutQuery("https://user:pw@cdn.example.com/a/b.bin?sig=SECRET&x=1#frag"),
            "https://cdn.example.com/a/b.bin");
  EXPECT_EQ(urlWithoutQuery("http://127.0.0.1:9/f"), "http://127.0.0.1:9/f");
  EXPECT_EQ(urlWithoutQuery("::: not a url"), "(unparseable URL)");
}

TEST(CloudDownloadSwarm, OnlyNonCloudPeersWithPiecesCount) {
  auto t = FakeTorrent::Make(3);
  t->SetInfo(2, 16384, 32768);
  // The ids are padded to the 20 characters of a peer id. To count, a peer must both be no cloud
  // peer and have at least one piece: the first fails on its id, the second on its pieces, and the
  // third, with one piece of two, passes.
  torrentclient::PeerInfo cloud{"cloud" + std::string(15, 'x')};
  cloud.pieces = {true, true};
  torrentclient::PeerInfo empty{"brnd" + std::string(16, 'y')};
  empty.pieces = {false, false};
  t->SetPeers({cloud, empty});
  EXPECT_FALSE(hasSwarmPeerWithData(*t));
  torrentclient::PeerInfo other{"-lt0001-" + std::string(12, 'z')};
  other.pieces = {false, true};
  t->SetPeers({cloud, empty, other});
  EXPECT_TRUE(hasSwarmPeerWithData(*t));
}

TEST(CloudDownloadFetch, RequestsEachRunOfMissingPiecesAndWritesThem) {
  FixtureHttpServer server;
  const std::string content = Content(10, kMiB);
  // Answers go out in the order they were queued, so they must follow the order of the missing
  // runs: pieces 3 to 5, then 7 to 9.
  server.Enqueue({206, "", {}, content.substr(size_t{3} * kMiB, size_t{3} * kMiB)});
  server.Enqueue({206, "", {}, content.substr(size_t{7} * kMiB)});
  auto t = TenPieces({0, 1, 2, 6});
  int64_t bytes = 0;
  auto st = Fetch(server.Url() + "/copy", *t, &bytes);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Piece 3 starts at 3 * 1048576 = 3145728 and piece 5 ends at 6 * 1048576 - 1 = 6291455, as the
  // end of a range is inclusive. The second run reaches the end of the file, so its range is left
  // open from 7 * 1048576 = 7340032.
  EXPECT_EQ(Header(reqs[0], "Range"), "bytes=3145728-6291455");
  EXPECT_EQ(Header(reqs[1], "Range"), "bytes=7340032-");
  auto written = t->Written();
  ASSERT_EQ(written.size(), 6u);
  for (int i : {3, 4, 5, 7, 8, 9}) EXPECT_EQ(written[i], PieceBytes(i, kMiB)) << i;
  EXPECT_EQ(bytes, int64_t{6} * kMiB);
  EXPECT_TRUE(t->Complete().HasFired());
}

TEST(CloudDownloadFetch, AWholeAnswerToARangeIsSkippedIntoPlace) {
  FixtureHttpServer server;
  // The status is 200, so the body starts at byte 0 and not at piece 3. The one body also covers
  // the second run, which is why a single request is enough.
  server.Enqueue({200, "", {}, Content(10, kMiB)});
  auto t = TenPieces({0, 1, 2, 6});
  int64_t bytes = 0;
  auto st = Fetch(server.Url() + "/copy", *t, &bytes);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(server.Requests().size(), 1u);
  auto written = t->Written();
  EXPECT_EQ(written.size(), 6u);
  EXPECT_EQ(written[9], PieceBytes(9, kMiB));
  // Skipped bytes (the first three pieces, piece 6) are not piece data.
  EXPECT_EQ(bytes, int64_t{6} * kMiB);
}

// A plain GET is the only request for which a whole 200 answer is the expected one.
TEST(CloudDownloadFetch, NothingCompleteMeansOneGetWithoutRange) {
  FixtureHttpServer server;
  server.Enqueue({200, "", {}, Content(10, kMiB)});
  auto t = TenPieces({});
  ASSERT_TRUE(Fetch(server.Url() + "/copy", *t).ok());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Header(reqs[0], "Range"), "");
}

TEST(CloudDownloadFetch, BadAnswersEndThePull) {
  // The complete list decides the kind of request: empty gives a GET without a range, {0} a ranged
  // one. The last body holds piece 0 and 10 bytes more, so reading breaks off in piece 1.
  struct Case {
    std::vector<int> complete;
    FixtureResponse answer;
    std::string error;
  } cases[] = {
      {{}, {206, "", {}, "x"}, "unexpected HTTP status 206 Partial Content"},
      {{0}, {404, "", {}, "gone"}, "unexpected HTTP status 404 Not Found"},
      {{}, {200, "", {}, std::string(kMiB + 10, 'a')}, "reading piece 1: unexpected EOF"},
  };
  for (const auto& c : cases) {
    FixtureHttpServer server;
    server.Enqueue(c.answer);
    auto t = TenPieces(c.complete);
    auto st = Fetch(server.Url() + "/copy?sig=S", *t);
    ASSERT_FALSE(st.ok()) << c.error;
    // The comparison is exact, so it also shows that the address and its query stay out of the
    // error text.
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

TEST(CloudDownloadFetch, AFailedHashCheckEndsThePullOthersStillConclude) {
  FixtureHttpServer server;
  server.Enqueue({200, "", {}, Content(10, kMiB)});
  auto t = TenPieces({});
  t->bad_ = {4};
  auto st = Fetch(server.Url() + "/copy", *t);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "piece 4: failed its hash check");
  // The pieces written before the bad one get their verdicts before the pull returns, so they can
  // be checked at once.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(t->PieceComplete(i)) << i;
  EXPECT_FALSE(t->PieceComplete(4));
}

TEST(CloudDownloadFetch, VerifiesOnAFewThreadsWhateverThePieceCount) {
  // Every written piece used to keep a thread of its own until the pull
  // ended: a large share ran the process out of threads.
  constexpr int kPieces = 300;
  // Small pieces keep the body to 300 * 16384 = 4915200 bytes while the piece count stays high.
  constexpr int kLength = 16384;
  FixtureHttpServer server;
  server.Enqueue({200, "", {}, Content(kPieces, kLength)});
  auto t = std::make_shared<RecordingTorrent>();
  t->SetInfo(kPieces, kLength, int64_t{kPieces} * kLength);
  // Taken after the server is up, so the threads it already has are not charged to the pull.
  const int before = RecordingTorrent::ThreadCount();
  auto st = Fetch(server.Url() + "/copy", *t);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(t->Written().size(), size_t{kPieces});
  // The verifiers and the speed check, with room for the test's own server.
  EXPECT_LE(t->peakThreads_.load() - before, kCloudDownloadVerifySlots + 4);
}

TEST(CloudDownloadFetch, ASilentServerStallsAfterSixtySeconds) {
  FixtureHttpServer server;
  FixtureResponse hang;
  hang.Hang = true;
  server.Enqueue(hang);
  auto t = TenPieces({});
  std::atomic<int64_t> counter{0};
  FakeClock clock;
  Status st;
  Notification done;
  std::thread pull([&] {
    st = fetchTorrentOverHTTP(Context::Background(), NewCloudDownloadHttpClient(), server.Url() + "/copy", *t, counter,
                              nullptr, clock);
    done.Fire();
  });
  // The stall timer must be armed before the clock moves; an earlier advance would be lost and the
  // 60 seconds would start later.
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(done.HasFired());
  // This makes 59 + 1 = 60 seconds. The wait after it is in real time and only gives the pull
  // thread a chance to finish.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_EQ(WaitAnyFor({&done}, std::chrono::seconds(5)), 0);
  pull.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "cloud HTTP download stalled");
}

TEST(CloudDownloadFetch, ACorruptedPieceInTheCopyEndsThePullWithTheEngine) {
  // A real engine: the bad piece fails its check and the pull ends with
  // that verdict instead of waiting for ever.
  using namespace torrentclient;
  namespace et = torrentclient::testing;
  et::TempDir dir;
  const std::string src = dir / "src/copy.bin";
  const int64_t size = 3 * kPlainPieceLength;
  std::filesystem::create_directories(dir / "src");
  et::WriteRandomFile(src, static_cast<size_t>(size), 7);
  // The torrent's hashes come from the intact file; only the copy served over HTTP is changed
  // further down.
  auto info = buildInfoFromFilePath(src, size, nullptr, 1);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  auto engine = CreateTorrentClient(et::QuietConfig(nullptr));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  std::filesystem::create_directories(dir / "dl");
  auto added = (*engine)->AddTorrent(info->bencoded, FileStorage{dir / "dl", true, false});
  ASSERT_TRUE(added.ok()) << added.error().Text();
  std::string copy = et::ReadFile(src);
  // An exclusive or with a non-zero value always changes the byte. The offset lies 100 bytes into
  // piece 1, so pieces 0 and 2 stay good.
  copy[static_cast<size_t>(kPlainPieceLength) + 100] ^= 0x5a;
  FixtureHttpServer server;
  server.Enqueue({200, "", {}, copy});

  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int64_t> counter{0};
  FakeClock clock;
  Status st;
  Notification done;
  std::thread pull([&] {
    st = fetchTorrentOverHTTP(ctx, NewCloudDownloadHttpClient(), server.Url() + "/copy", **added, counter, nullptr,
                              clock);
    done.Fire();
  });
  // The result is kept before the cancel below, so a pull that ends only because it was cancelled
  // does not pass for one that reached a verdict. Nobody moves the clock, so the stall limit
  // cannot end it either.
  const bool ended = done.WaitFor(std::chrono::seconds(30));
  ctx->Cancel();  // a hang ends here instead of holding the suite
  pull.join();
  ASSERT_TRUE(ended) << "the pull never reached a verdict";
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "piece 1: failed its hash check");
  EXPECT_TRUE((*added)->PieceComplete(0));
  EXPECT_FALSE((*added)->PieceComplete(1));
  (void)(*engine)->Close();
}

// ---- The pull of a share ----

class CloudDownloadShare : public CloudShareFixture {
 protected:
  // An empty url gives a lookup that succeeds but names no cloud copy. The lookup counts into the
  // fixture, so the downloader must not be used after the fixture is gone.
  std::unique_ptr<CloudDownloader> MakeDownloader(std::string url, bool enabled = true) {
    CloudDownloadConfig cfg;
    cfg.clock = &pullClock;
    cfg.Enabled = [enabled] { return enabled; };
    cfg.LookupShare = [this, url](const std::string& shareUrl) -> Result<messages::ShareInfoResponse> {
      lookups++;
      messages::ShareInfoResponse r;
      r.ShareUrl = shareUrl;
      if (!url.empty()) r.HTTPDownload = messages::HTTPDownload{url, ""};
      return r;
    };
    return std::make_unique<CloudDownloader>(std::move(cfg));
  }

  // Starts the pull of `t` for a new, started share on a thread of its own,
  // from a store that takes the request and never answers; `pullDone` fires
  // when the pull returns. Gives the share.
  std::shared_ptr<ShareInfo> StartStalledPull(std::shared_ptr<RecordingTorrent> t) {
    FixtureResponse hang;
    hang.Hang = true;
    // The store lives in the fixture, not in this function, because the pull stays connected to it
    // after the return.
    silentStore_.emplace().Enqueue(hang);
    downloader_ = MakeDownloader(silentStore_->Url() + "/copy");
    auto share = MakeShare("", "");
    share->Start();
    // The thread holds its own references to the share and the torrent, so a caller may drop the
    // returned share while the pull runs.
    pull_ = std::thread([this, share, t] {
      downloader_->cloudHTTPDownload(share, t);
      pullDone.Fire();
    });
    return share;
  }
  // Whether the pull returned within a few seconds.
  bool PullEnds() {
    // On a timeout the thread is left joinable for TearDown. On success it is joined, so the
    // pull's log lines and state are final when the test reads them.
    if (WaitAnyFor({&pullDone}, std::chrono::seconds(5)) != 0) return false;
    pull_.join();
    return true;
  }
  // Stopping the shares ends a pull still running.
  void TearDown() override {
    // The order matters: the base class stops the shares, which ends a stalled pull. Joining first
    // would wait for a pull that nothing ends, as its clock stands still.
    CloudShareFixture::TearDown();
    if (pull_.joinable()) pull_.join();
  }

  std::atomic<int> lookups{0};
  // The pull's own clock: the share's tasks arm timers on the fixture's.
  FakeClock pullClock;
  Notification pullDone;

 private:
  std::optional<FixtureHttpServer> silentStore_;
  std::unique_ptr<CloudDownloader> downloader_;
  std::thread pull_;
};

TEST_F(CloudDownloadShare, PullsOncePerTorrentObjectAndNeverForUploadsOrWhenOff) {
  FixtureHttpServer server;
  server.SetDefault({200, "", {}, Content(10, kMiB)});
  auto off = MakeDownloader(server.Url() + "/copy", false);
  auto share = MakeShare("", "");
  share->Start();
  auto t = TenPieces({});
  // A pull refused here, or for the upload below, must not mark this torrent as already pulled:
  // the same object is pulled for real further down.
  off->cloudHTTPDownload(share, t);
  EXPECT_EQ(lookups.load(), 0);

  auto on = MakeDownloader(server.Url() + "/copy?sig=SECRET#frag");
  // The non-empty first argument is what makes this share an upload.
  auto upload = MakeShare("tok", "");
  upload->Start();
  on->cloudHTTPDownload(upload, t);
  EXPECT_EQ(lookups.load(), 0);
  on->cloudHTTPDownload(share, TenPieces({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));  // complete
  EXPECT_EQ(lookups.load(), 0);

  on->cloudHTTPDownload(share, t);
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_TRUE(t->Complete().HasFired());
  EXPECT_FALSE(t->RequestsPaused());
  EXPECT_EQ(share->HttpBytes().load(), int64_t{10} * kMiB);
  EXPECT_EQ(hook->Count("cloud HTTP download: fetching from " + server.Url() + "/copy"), 1u) << hook->All();
  // The clock never moves, hence 0.0 seconds; 10 * 1048576 gives the 10485760 bytes.
  EXPECT_EQ(hook->Count("cloud HTTP download: complete, 10485760 bytes in 0.0s"), 1u) << hook->All();
  EXPECT_EQ(hook->All().find("SECRET"), std::string::npos);

  on->cloudHTTPDownload(share, t);  // the same torrent again
  EXPECT_EQ(lookups.load(), 1);
  // The pull is remembered per torrent object and not per share, so a new object leads to a second
  // lookup.
  auto fresh = TenPieces({});
  on->cloudHTTPDownload(share, fresh);  // a new torrent object pulls again
  EXPECT_EQ(lookups.load(), 2);
}

TEST_F(CloudDownloadShare, NoCloudCopyLeavesItToBitTorrent) {
  auto dl = MakeDownloader("");
  auto share = MakeShare("", "");
  share->Start();
  auto t = TenPieces({});
  dl->cloudHTTPDownload(share, t);
  // The lookup is made, but its answer names no copy, so the torrent's requests are never left
  // paused.
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(hook->Count("debug cloud HTTP download: no complete cloud copy, using BitTorrent"), 1u) << hook->All();
  EXPECT_FALSE(t->RequestsPaused());
}

TEST_F(CloudDownloadShare, ASlowPullGivesWayToASwarmWithData) {
  auto t = TenPieces({});
  torrentclient::PeerInfo cloud{"cloud" + std::string(15, 'x')};
  cloud.pieces = std::vector<bool>(10, true);
  t->SetPeers({cloud});
  StartStalledPull(t);
  ASSERT_TRUE(Eventually([&] { return t->RequestsPaused(); }));
  // Both timers have to be armed before each advance, or a speed check would be set from the later
  // time and miss its turn.
  ASSERT_TRUE(pullClock.AwaitTimers(2));  // the stall timer and the speed check
  pullClock.Advance(std::chrono::seconds(20));  // only cloud peers: the pull goes on
  ASSERT_TRUE(pullClock.AwaitTimers(2));  // the next speed check is armed
  EXPECT_FALSE(pullDone.HasFired());
  torrentclient::PeerInfo other{"brnd" + std::string(16, 'p')};
  // One piece is enough to make this peer count as a source.
  other.pieces = std::vector<bool>(10, false);
  other.pieces[3] = true;
  t->SetPeers({cloud, other});
  // The second speed check comes at 20 + 20 = 40 seconds, short of the 60 second stall limit, so
  // it is the slow speed with another source at hand that ends the pull.
  pullClock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(PullEnds());
  EXPECT_EQ(hook->Count("info cloud HTTP download: under 4 MB/s with other peers in the swarm after 0 bytes in 40.0s, "
                        "BitTorrent takes over"),
            1u)
      << hook->All();
  EXPECT_FALSE(t->RequestsPaused());
}

TEST_F(CloudDownloadShare, AThrowingStorageEndsThePullNotTheProcess) {
  FixtureHttpServer server;
  server.SetDefault({200, "", {}, Content(10, kMiB)});
  auto dl = MakeDownloader(server.Url() + "/copy");
  auto share = MakeShare("", "");
  share->Start();
  auto t = TenPieces({});
  // Each write now throws instead of returning an error. The pull has to turn that into a logged
  // stop and let the torrent's requests go again.
  t->throwOnWrite_ = true;
  dl->cloudHTTPDownload(share, t);
  EXPECT_EQ(hook->Count("warning cloud HTTP download: stopped after 0 bytes in"), 1u) << hook->All();
  EXPECT_NE(hook->All().find("Resource temporarily unavailable"), std::string::npos) << hook->All();
  EXPECT_FALSE(t->RequestsPaused());
}

TEST_F(CloudDownloadShare, StoppingTheShareEndsThePull) {
  auto t = TenPieces({});
  auto share = StartStalledPull(t);
  // Paused requests show that the pull is under way, so the stop hits a running pull and not one
  // yet to begin.
  ASSERT_TRUE(Eventually([&] { return t->RequestsPaused(); }));
  share->Stop();
  ASSERT_TRUE(PullEnds());
  // With the clock unmoved the time is 0.0 seconds, so neither the stall limit nor the speed check
  // can have ended the pull.
  EXPECT_EQ(hook->Count("warning cloud HTTP download: stopped after 0 bytes in 0.0s, BitTorrent takes over: "), 1u)
      << hook->All();
  EXPECT_FALSE(t->RequestsPaused());
}

}  // namespace
}  // namespace brindlemo::client::testing
