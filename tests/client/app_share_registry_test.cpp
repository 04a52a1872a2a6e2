// The share registry and the two connection callbacks, over fake share
// records and a fake engine that record what was done to them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/app.h"
#include "utils/environment.h"
#include "utils/text.h"

namespace brindlemo::client {
namespace {

using namespace std::chrono_literals;

// Stands in for a share and counts what the registry does to it. The counters are atomic because
// one test saves on one thread and reads the count on another. The plain fields are set before
// those threads start or after they have been joined.
class FakeShare : public RegistryShare {
 public:
  FakeShare(std::string id, std::string infoHash, bool uploader = false)
      : id_(std::move(id)), infoHash_(std::move(infoHash)), uploader_(uploader) {}
  std::string ShareUrl() const override { return id_; }
  std::string InfoHash() const override { return infoHash_; }
  bool IsUploader() const override { return uploader_; }
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  Status SaveToDb() override {
    // The count rises before the gate is waited on, so a save held at the gate already counts as
    // one.
    ++saves;
    if (saveGate) {
      saveStarted.Fire();
      saveGate->Wait();
    }
    return Ok();
  }
  bool DoneWithCloudPeers() const override { return doneWithCloud; }
  bool MarkCloudPeerComplete() override {
    ++marks;
    // The exchange hands back the old value, so the first call returns true and later ones false,
    // while marks counts every call.
    return !std::exchange(cloudComplete, true);
  }
  utils::Entry Logger() const override { return utils::Log(); }

  std::atomic<int> starts{0}, stops{0}, saves{0}, marks{0};
  bool doneWithCloud = false;
  bool cloudComplete = false;
  // Not owned. Null lets a save return at once; otherwise the Notification must outlive the save
  // that waits on it.
  Notification* saveGate = nullptr;
  Notification saveStarted;

 private:
  std::string id_, infoHash_;
  bool uploader_;
};

class FakeTorrent : public EngineTorrent {
 public:
  explicit FakeTorrent(std::string hex) : hex_(std::move(hex)) {}
  std::string InfoHashHex() const override { return hex_; }
  void AddPeerAddress(const std::string& addr) override { added.push_back(addr); }
  std::vector<std::string> added;

 private:
  std::string hex_;
};

class FakeEngine : public EngineClient {
 public:
  int ListenPort() const override { return 0; }
  std::shared_ptr<EngineTorrent> FindTorrent(const std::array<uint8_t, 20>& ih) const override {
    for (const auto& t : torrents) {
      // The 20 raw bytes are turned back into text and compared as text, so the hashes given to
      // the fake torrents must be spelled the way HexString spells them.
      if (t->InfoHashHex() == HexString(std::string_view(reinterpret_cast<const char*>(ih.data()), ih.size()))) {
        return t;
      }
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<EngineTorrent>> Torrents() const override {
    // A vector of FakeTorrent pointers does not convert to a vector of base pointers, so each
    // element is converted. The copies share ownership, and a peer added through them shows up in
    // the fake's own list.
    return {torrents.begin(), torrents.end()};
  }
  Status Close() override { return Ok(); }
  std::vector<std::shared_ptr<FakeTorrent>> torrents;
};

// Forty hex digits make the 20 bytes that FindTorrent takes.
const std::string kHashA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kHashB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class ShareRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = CreateBaseApp(utils::GetEnvironment("test"));
    auto engine = std::make_unique<FakeEngine>();
    // The raw pointer is taken before ownership moves into the app, and is good only while the app
    // keeps this engine. The torrent order matters too: ConnectRequests reads index 0 as hash A
    // and index 1 as hash B.
    engine_ = engine.get();
    engine_->torrents = {std::make_shared<FakeTorrent>(kHashA), std::make_shared<FakeTorrent>(kHashB)};
    app_->TorrentClient = std::move(engine);
  }
  std::unique_ptr<BaseApp> app_;
  FakeEngine* engine_ = nullptr;
};

TEST_F(ShareRegistryTest, RegisterFileStartsSavesAndStopsADifferentReplacedRecord) {
  auto first = std::make_shared<FakeShare>("s1", kHashA);
  app_->RegisterFile(first);
  EXPECT_EQ(first->starts, 1);
  EXPECT_EQ(first->saves, 1);
  EXPECT_EQ(app_->GetSharedFile("s1"), first);

  // The same record again is not stopped.
  app_->RegisterFile(first);
  EXPECT_EQ(first->stops, 0);

  // A different object under the same share URL takes the entry over: the old record is stopped,
  // the new one started, and the registry still holds one share.
  auto second = std::make_shared<FakeShare>("s1", kHashA);
  app_->RegisterFile(second);
  EXPECT_EQ(first->stops, 1);
  EXPECT_EQ(second->starts, 1);
  EXPECT_EQ(app_->GetSharedFile("s1"), second);
  EXPECT_EQ(app_->GetAllSharedFiles().size(), 1u);
}

// Holds a save open on one thread while a second thread forgets the same share, to show that the
// removal waits its turn.
TEST_F(ShareRegistryTest, CancelledShareIsNotSavedBack) {
  auto share = std::make_shared<FakeShare>("s1", kHashA);
  Notification gate;
  share->saveGate = &gate;
  std::thread registering([&] { app_->RegisterFile(share); });
  // The cancel may start only once the save is known to be running; otherwise it could win the
  // race and the test would show nothing.
  ASSERT_TRUE(share->saveStarted.WaitFor(5s));

  // A cancel while the save runs removes the row only after that save.
  std::atomic<int> savesWhenRemoved{-1};
  // The value -1 means the removal callback has not run. The save count alone could not show an
  // early removal, since the held save is already counted.
  std::thread cancelling([&] {
    (void)app_->ForgetShare("s1", [&] {
      savesWhenRemoved = share->saves.load();
      return Ok();
    });
  });
  std::this_thread::sleep_for(20ms);  // give the cancel a chance to run early if it could
  EXPECT_EQ(savesWhenRemoved, -1);
  gate.Fire();
  registering.join();
  cancelling.join();
  EXPECT_EQ(savesWhenRemoved, 1);

  // Later saves of the cancelled record write nothing.
  share->saveGate = nullptr;
  // The record is no longer registered, so the call succeeds without reaching SaveToDb and the
  // count stays at 1.
  EXPECT_TRUE(app_->SaveIfRegistered(share).ok());
  EXPECT_EQ(share->saves, 1);
  EXPECT_EQ(app_->GetSharedFile("s1"), nullptr);
}

// AddSharedFile only enters the record, with no start or save. GetShareByInfoHash matches the
// exact spelling while shareForInfoHash ignores case, and dropping the entry does not stop the
// share.
TEST_F(ShareRegistryTest, InfoHashLookups) {
  auto share = std::make_shared<FakeShare>("s1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  app_->AddSharedFile(share);
  EXPECT_EQ(share->starts, 0);
  EXPECT_EQ(share->saves, 0);
  EXPECT_EQ(app_->GetShareByInfoHash(kHashA), nullptr);
  EXPECT_EQ(app_->GetShareByInfoHash("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), share);
  EXPECT_EQ(app_->shareForInfoHash(kHashA), share);
  app_->dropSharedFileEntry("s1");
  EXPECT_EQ(app_->shareForInfoHash(kHashA), nullptr);
  EXPECT_EQ(share->stops, 0);
}

TEST_F(ShareRegistryTest, SuspendShareStopsAndForgets) {
  auto share = std::make_shared<FakeShare>("s1", kHashA);
  app_->AddSharedFile(share);
  EXPECT_TRUE(app_->SuspendShare("s1").ok());
  EXPECT_EQ(share->stops, 1);
  // The first call removed the entry, so a repeat reports an error and does not stop the share
  // again.
  auto st = app_->SuspendShare("s1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "share not found");
}

TEST_F(ShareRegistryTest, ConnectRequests) {
  auto upload = std::make_shared<FakeShare>("up", kHashA, /*uploader=*/true);
  upload->doneWithCloud = true;
  app_->AddSharedFile(upload);
  // These refer to the lists inside the fake torrents, so they stay valid as long as the engine's
  // torrents are not replaced; each case clears them first.
  auto& a = engine_->torrents[0]->added;
  auto& b = engine_->torrents[1]->added;

  struct Case {
    const char* name;
    std::string peer;
    std::string hash;
    size_t a_adds, b_adds;
  };
  // With no usable hash the peer is offered to every torrent, but a cloud peer is still kept from
  // an upload that is done with cloud peers. So an empty hash gives 1 and 1 for an ordinary peer,
  // and 0 and 1 for a cloud peer.
  const Case cases[] = {
      {"known torrent", "-brnd-peer", kHashB, 0, 1},
      {"upper-case hash", "-brnd-peer", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", 0, 1},
      {"cloud peer, upload done with cloud peers", "cloud-peer-id-000000", kHashA, 0, 0},
      {"cloud peer, other torrent", "cloud-peer-id-000000", kHashB, 0, 1},
      {"hash that is not hex: every torrent", "-brnd-peer", "not-a-hash", 1, 1},
      {"empty hash: every torrent", "-brnd-peer", "", 1, 1},
      {"cloud peer, unknown torrent: skips the done upload", "cloud-peer-id-000000", "", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.clear();
    b.clear();
    app_->RequestToConnectCallback("10.0.0.1:6881", c.peer, c.hash);
    EXPECT_EQ(a.size(), c.a_adds);
    EXPECT_EQ(b.size(), c.b_adds);
  }
}

TEST_F(ShareRegistryTest, CloudPeerWithAllPiecesMarksUploadOnce) {
  auto upload = std::make_shared<FakeShare>("up", kHashA, /*uploader=*/true);
  auto download = std::make_shared<FakeShare>("down", kHashB, /*uploader=*/false);
  app_->AddSharedFile(upload);
  app_->AddSharedFile(download);
  ClosedPeerConnection conn{"cloudXXXXXXXXXXXXXXX", true, true, 4, 4, kHashA};
  app_->observePeerConnectionClosed(&conn);
  app_->observePeerConnectionClosed(&conn);
  // Both closes reach the share; it is the share's own flag that tells the first from the repeat.
  EXPECT_EQ(upload->marks, 2);
  EXPECT_TRUE(upload->cloudComplete);

  struct Case {
    const char* name;
    ClosedPeerConnection conn;
  };
  const Case ignored[] = {
      {"not a cloud peer", {"-brnd-XXXXXXXXXXXXX", true, true, 4, 4, kHashB}},
      {"missing pieces", {"cloudXXXXXXXXXXXXXXX", true, true, 4, 3, kHashB}},
      {"no metadata", {"cloudXXXXXXXXXXXXXXX", true, false, 0, 0, kHashB}},
      {"downloaded share", {"cloudXXXXXXXXXXXXXXX", true, true, 4, 4, kHashB}},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    app_->observePeerConnectionClosed(&c.conn);
    EXPECT_FALSE(download->cloudComplete);
  }
  // A null connection must be tolerated; getting past this call is the whole check.
  app_->observePeerConnectionClosed(nullptr);
}

}  // namespace
}  // namespace brindlemo::client
