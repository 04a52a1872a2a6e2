// The share registry and the two connection callbacks, over real share
// records, a recording database and the fake engine.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/app/app.h"
#include "client/share/share_info.h"
#include "support/fake_engine.h"
#include "utils/environment.h"
#include "utils/json.h"

namespace brindlemo::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeClient;
using testing::FakeTorrent;

// Records the rows written; a save can be held at a gate.
class RecordingDatabase : public DBHandlerInterface {
 public:
  Status ClearAllSettings() override { return Ok(); }
  Status ClearPersistedKeyFragments() override { return Ok(); }
  // The share look-ups find nothing and GetSetting returns the caller's default, so the tests see
  // only the shares they register themselves.
  Result<std::vector<DBShare>> GetAllShares() override { return std::vector<DBShare>{}; }
  std::string GetSetting(const std::string&, const std::string& def) override { return def; }
  Result<std::optional<DBShare>> GetShare(const std::string&) override { return std::optional<DBShare>(); }
  Result<std::optional<DBShare>> GetShareByInfoHash(const std::string&) override { return std::optional<DBShare>(); }
  Status InitDB() override { return Ok(); }
  Status RemoveShare(const std::string& id) override {
    std::lock_guard lock(mu);
    removed.push_back(id);
    return Ok();
  }
  Status RemoveShareByHash(const std::string&) override { return Error("not supported"); }
  // A held save waits before it takes mu, so Saves() and RemoveShare() can still run meanwhile.
  // The row is counted only after the gate opens, which lets a test tell a save in progress from a
  // finished one.
  Result<uint64_t> SaveShare(const DBShare& row) override {
    if (gate) {
      saveStarted.Fire();
      gate->Wait();
    }
    std::lock_guard lock(mu);
    saved.push_back(row.ShareUrl);
    return uint64_t{7};
  }
  Status SetSetting(const std::string&, const std::string&) override { return Ok(); }
  Status SetSettingWithExpiration(const std::string&, const std::string&, std::chrono::nanoseconds) override {
    return Ok();
  }
  size_t Saves() {
    std::lock_guard lock(mu);
    return saved.size();
  }

  std::mutex mu;
  std::vector<std::string> saved;    // guarded by mu
  std::vector<std::string> removed;  // guarded by mu
  // Null lets saves run straight through. It is not guarded by mu, so set it only while no other
  // thread can be saving.
  Notification* gate = nullptr;
  // Fired just before a held save blocks; waiting for it proves that the save is under way.
  Notification saveStarted;
};

class ShareRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = CreateBaseApp(utils::GetEnvironment("test"));
    auto db = std::make_unique<RecordingDatabase>();
    // The application takes ownership on the next line; the raw pointer is kept so tests can read
    // the record, and is valid only while app_ holds the database.
    db_ = db.get();
    app_->DBHandler = std::move(db);
    app_->shareStore_ = std::make_unique<RegistryShareStore>(*app_);
    engine_ = std::make_shared<FakeClient>();
    app_->TorrentClient = engine_;
    a_ = AddTorrent(1);
    b_ = AddTorrent(2);
  }
  // Shares may have tasks still running, so each is stopped and then joined while the application,
  // engine and database of the fixture still exist.
  void TearDown() override {
    for (auto& s : made_) {
      s->Stop();
      s->JoinTasks();
    }
  }

  // The torrent is offered to the fake engine under a key before that key is added, so the engine
  // the application uses holds this very object and the test can inspect it.
  std::shared_ptr<FakeTorrent> AddTorrent(int seed) {
    auto t = FakeTorrent::Make(seed);
    const std::string key = "torrent-" + std::to_string(seed);
    engine_->Offer(key, t);
    EXPECT_TRUE(engine_->AddTorrent(key, torrentclient::FileStorage{}).ok());
    return t;
  }

  // Builds the record through FromJson. The id goes in as the share URL, which is the key the
  // registry looks it up by, and a non-empty uploader token makes it an upload. The record is also
  // kept in made_ so that TearDown can stop it.
  std::shared_ptr<ShareInfo> Share(const std::string& id, const std::string& infoHash, bool uploader = false) {
    auto share = ShareInfo::New(app_->NewShareEnv());
    Json j = {{"share_url", id}, {"info_hash", infoHash}, {"uploader_token", uploader ? "up-token" : ""}};
    EXPECT_TRUE(share->FromJson(j).ok());
    made_.push_back(share);
    return share;
  }

  std::unique_ptr<BaseApp> app_;
  RecordingDatabase* db_ = nullptr;
  std::shared_ptr<FakeClient> engine_;
  std::shared_ptr<FakeTorrent> a_, b_;
  std::vector<std::shared_ptr<ShareInfo>> made_;
};

// Replacement is judged by the record object, not by its id: registering the same object twice
// leaves it running, while a second object under "s1" stops the first and takes its place, so the
// registry still holds one entry.
TEST_F(ShareRegistryTest, RegisterFileStartsSavesAndStopsADifferentReplacedRecord) {
  auto first = Share("s1", a_->GetInfoHash().Hex());
  app_->RegisterFile(first);
  EXPECT_FALSE(first->IsStopped());
  EXPECT_EQ(db_->Saves(), 1u);
  EXPECT_EQ(app_->GetSharedFile("s1"), first);

  // The same record again is not stopped.
  app_->RegisterFile(first);
  EXPECT_FALSE(first->IsStopped());

  auto second = Share("s1", a_->GetInfoHash().Hex());
  app_->RegisterFile(second);
  EXPECT_TRUE(first->IsStopped());
  EXPECT_FALSE(second->IsStopped());
  EXPECT_EQ(app_->GetSharedFile("s1"), second);
  EXPECT_EQ(app_->GetAllSharedFiles().size(), 1u);
}

TEST_F(ShareRegistryTest, CancelledShareIsNotSavedBack) {
  auto share = Share("s1", a_->GetInfoHash().Hex());
  Notification gate;
  db_->gate = &gate;
  std::thread registering([&] { app_->RegisterFile(share); });
  // The cancel must begin only once the save is inside the database call; otherwise it could
  // remove the share before any save had started.
  ASSERT_TRUE(db_->saveStarted.WaitFor(5s));

  // A cancel while the save runs removes the row only after that save.
  std::atomic<size_t> savesWhenRemoved{99};
  std::thread cancelling([&] {
    (void)app_->ForgetShare("s1", [&] {
      // Takes the save count at the moment of removal. A 0 here would mean the row was removed
      // before the pending save wrote it back, and 99 would mean the removal never ran.
      savesWhenRemoved = db_->Saves();
      return db_->RemoveShare("s1");
    });
  });
  // Whether the cancelling thread is already waiting at this point is not fixed; the count at
  // removal must be 1 either way.
  gate.Fire();
  registering.join();
  cancelling.join();
  EXPECT_EQ(savesWhenRemoved, 1u);

  // Later saves of the cancelled record (its bytes-left saver, say) write nothing.
  db_->gate = nullptr;
  share->SaveToDb();
  EXPECT_EQ(db_->Saves(), 1u);
  EXPECT_EQ(app_->GetSharedFile("s1"), nullptr);
}

// AddSharedFile only enters the record: unlike RegisterFile, it neither starts the share nor saves
// a row. The two look-ups differ in case handling: GetShareByInfoHash wants the hash exactly as
// recorded, while shareForInfoHash finds the upper-case record from a lower-case hash.
TEST_F(ShareRegistryTest, InfoHashLookups) {
  const std::string upper = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto share = Share("s1", upper);
  app_->AddSharedFile(share);
  EXPECT_TRUE(share->IsStopped());
  EXPECT_EQ(db_->Saves(), 0u);
  EXPECT_EQ(app_->GetShareByInfoHash(std::string(40, 'a')), nullptr);
  EXPECT_EQ(app_->GetShareByInfoHash(upper), share);
  EXPECT_EQ(app_->shareForInfoHash(std::string(40, 'a')), share);
  // Dropping the entry by share id must also end the look-up by info hash.
  app_->dropSharedFileEntry("s1");
  EXPECT_EQ(app_->shareForInfoHash(std::string(40, 'a')), nullptr);
}

TEST_F(ShareRegistryTest, SuspendShareStopsAndForgets) {
  auto share = Share("s1", a_->GetInfoHash().Hex());
  app_->RegisterFile(share);
  EXPECT_TRUE(app_->SuspendShare("s1").ok());
  EXPECT_TRUE(share->IsStopped());
  EXPECT_EQ(app_->GetSharedFile("s1"), nullptr);
  // The first call removed the entry, so a repeat is an error rather than a silent success.
  auto st = app_->SuspendShare("s1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "share not found");
}

TEST_F(ShareRegistryTest, ConnectRequests) {
  // An upload that a cloud peer already holds whole, on torrent a.
  auto upload = Share("up", a_->GetInfoHash().Hex(), /*uploader=*/true);
  a_->SetInfo(1, 16384, 100);
  a_->CompleteAll();
  upload->SetTorrent(a_);
  // The cases below depend on this mark, so the test ends here if it is not taken.
  ASSERT_TRUE(upload->MarkCloudPeerComplete());
  app_->AddSharedFile(upload);
  ASSERT_TRUE(app_->doneWithCloudPeersForInfoHash(a_->GetInfoHash().Hex()));

  std::string hexB = b_->GetInfoHash().Hex();
  std::string upperB = hexB;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upperB) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string peer;
    std::string hash;
    // How many peers the one callback adds to each torrent, not running totals.
    size_t a_adds, b_adds;
  };
  const Case cases[] = {
      {"known torrent", "-brnd-peer", hexB, 0, 1},
      {"upper-case hash", "-brnd-peer", upperB, 0, 1},
      {"cloud peer, upload done with cloud peers", "cloud-peer-id-000000", a_->GetInfoHash().Hex(), 0, 0},
      {"cloud peer, other torrent", "cloud-peer-id-000000", hexB, 0, 1},
      {"hash that is not hex: every torrent", "-brnd-peer", "not-a-hash", 1, 1},
      {"empty hash: every torrent", "-brnd-peer", "", 1, 1},
      {"cloud peer, unknown torrent: skips the done upload", "cloud-peer-id-000000", "", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Added peers pile up over the cases, so the counts are taken before each call. Torrent b, for
    // example, goes from 1 to 2 in the second case, a difference of 1.
    const size_t a0 = a_->AddedPeers().size(), b0 = b_->AddedPeers().size();
    app_->RequestToConnectCallback("10.0.0.1:6881", c.peer, c.hash);
    EXPECT_EQ(a_->AddedPeers().size() - a0, c.a_adds);
    EXPECT_EQ(b_->AddedPeers().size() - b0, c.b_adds);
  }
  auto added = b_->AddedPeers().front();
  EXPECT_EQ(added.ip, "10.0.0.1");
  EXPECT_EQ(added.port, 6881);
  EXPECT_EQ(added.source, "");
}

// An upload is marked when a closing connection belongs to a peer whose id starts with "cloud" and
// which announced every piece, here 4 of 4. The share is found through the connection's info hash.
TEST_F(ShareRegistryTest, CloudPeerWithAllPiecesMarksUploadOnce) {
  auto upload = Share("up", a_->GetInfoHash().Hex(), /*uploader=*/true);
  auto download = Share("down", b_->GetInfoHash().Hex(), /*uploader=*/false);
  app_->AddSharedFile(upload);
  app_->AddSharedFile(download);
  torrentclient::PeerConnInfo conn;
  conn.peer_id = "cloudXXXXXXXXXXXXXXX";
  conn.info_hash = a_->GetInfoHash().Hex();
  conn.pieces_announced = 4;
  conn.torrent_pieces = 4;
  app_->observePeerConnectionClosed(&conn);
  EXPECT_TRUE(upload->CloudPeerComplete());
  app_->observePeerConnectionClosed(&conn);  // logs once: the mark is already set

  // Every case carries the hash of torrent b, which belongs to the download, so that is the share
  // whose mark is checked.
  auto ignored = [&](const char* name, torrentclient::PeerConnInfo c) {
    SCOPED_TRACE(name);
    app_->observePeerConnectionClosed(&c);
    EXPECT_FALSE(download->CloudPeerComplete());
  };
  const std::string hexB = b_->GetInfoHash().Hex();
  ignored("not a cloud peer", {"-brnd-XXXXXXXXXXXXX", "tcp", "", "", hexB, 4, 4});
  ignored("missing pieces", {"cloudXXXXXXXXXXXXXXX", "tcp", "", "", hexB, 3, 4});
  // With no metadata, 0 announced equals 0 pieces, so comparing the two numbers alone would count
  // this peer as complete.
  ignored("no metadata", {"cloudXXXXXXXXXXXXXXX", "tcp", "", "", hexB, 0, 0});
  ignored("downloaded share", {"cloudXXXXXXXXXXXXXXX", "tcp", "", "", hexB, 4, 4});
  // A null record must be accepted and do nothing.
  app_->observePeerConnectionClosed(nullptr);
}

}  // namespace
}  // namespace brindlemo::client
