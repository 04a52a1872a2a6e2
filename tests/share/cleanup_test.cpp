// Cancelled-share cleanup: what is deleted and what is left (payloads
// inside and outside the data folder, finished and unfinished downloads,
// shares that share data), the legacy piece-completion table, the metainfo
// file, the path guards, and the persisted progress read from the table.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/share/share_db_model.h"
#include "client/share/share_info.h"
#include "client/share/transfer_cleanup.h"
#include "client/store/storage_layout.h"
#include "support/fake_engine.h"
#include "support/log_capture.h"

namespace brindlemo::client {
namespace {

namespace fs = std::filesystem;

// The default hash in Share(), so two shares made without naming a hash belong to the same
// torrent. Tests that need a second torrent pass another 40 hex digits.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

// The rows of db_shares kept in memory; only what cancelling uses.
class FakeDB : public DBHandlerInterface {
 public:
  Status ClearAllSettings() override { return Ok(); }
  Status ClearPersistedKeyFragments() override { return Ok(); }
  Result<std::vector<DBShare>> GetAllShares() override {
    // The lock covers the copying of the rows; callers then work on their own copy.
    std::lock_guard lock(mu);
    return rows;
  }
  std::string GetSetting(const std::string&, const std::string& def) override { return def; }
  Result<std::optional<DBShare>> GetShare(const std::string& url) override {
    std::lock_guard lock(mu);
    for (const auto& r : rows) {
      if (r.ShareUrl == url) return std::optional<DBShare>(r);
    }
    // An unknown URL is a success with an empty optional, not an error, so callers have to check
    // both.
    return std::optional<DBShare>();
  }
  Result<std::optional<DBShare>> GetShareByInfoHash(const std::string&) override { return std::optional<DBShare>(); }
  Status InitDB() override { return Ok(); }
  Status RemoveShare(const std::string& url) override {
    std::lock_guard lock(mu);
    // Removing a URL that has no row is also a success.
    std::erase_if(rows, [&](const DBShare& r) { return r.ShareUrl == url; });
    return Ok();
  }
  // Fails instead of doing nothing, so that a cancel relying on this call would be noticed.
  Status RemoveShareByHash(const std::string&) override { return Error("not supported"); }
  Result<uint64_t> SaveShare(const DBShare& row) override {
    std::lock_guard lock(mu);
    // Rows are appended without looking for an old one, so saving a URL twice leaves two rows;
    // RemoveShare drops both.
    rows.push_back(row);
    return uint64_t(rows.size());
  }
  Status SetSetting(const std::string&, const std::string&) override { return Ok(); }
  Status SetSettingWithExpiration(const std::string&, const std::string&, std::chrono::nanoseconds) override {
    return Ok();
  }
  bool Has(const std::string& url) {
    std::lock_guard lock(mu);
    return std::any_of(rows.begin(), rows.end(), [&](const DBShare& r) { return r.ShareUrl == url; });
  }

  // Guards rows, because one test cancels from a second thread. It is not recursive, so a method
  // holding it must not call another that takes it.
  std::mutex mu;
  std::vector<DBShare> rows;
};

// Makes the parent folders first, since an ofstream does not create them. Binary mode keeps the
// file exactly as long as the content, which matters where sizes are compared.
void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A metainfo file whose info section has `pieces` pieces.
std::string MetaInfo(int pieces) {
  // Each piece has a 20-byte hash. MetaInfo(2) therefore gives a length of 32768 and a pieces
  // string of 40 bytes, so the length prefix and the piece count agree.
  std::string hashes(static_cast<size_t>(pieces) * 20, 'h');
  std::string info = "d6:lengthi" + std::to_string(pieces * 16384) + "e4:name1:a12:piece lengthi16384e6:pieces" +
                     std::to_string(hashes.size()) + ":" + hashes + "e";
  return "d4:info" + info + "e";
}

// A failed ASSERT leaves only this helper, not the calling test, which then runs on with the
// failure recorded.
void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Runs the real cleaner on a temporary folder tree, with the database and the list of live shares
// replaced by members of the fixture. Register puts a share in both places, Record only in the
// database, so tests can tell a running share from one known only by its row.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "br-cleanup-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, which is why it gets the string's own
    // buffer.
    root = ::mkdtemp(tmpl.data());
    dataDir = root + "/data";
    downloads = root + "/downloads";
    outside = root + "/elsewhere";
    // All three folders exist, but only the first two are made known to the cleaner; the third
    // stands for any other place on the disk.
    for (const auto& d : {dataDir, downloads, outside}) fs::create_directories(d);
    TransferCleanupDeps d;
    d.AppDataDir = dataDir;
    d.DownloadDir = downloads;
    // Reads the file anew on each call, so once a cleanup has deleted the metainfo file this
    // returns an error.
    d.GetTorrentMetaInfo = [this](const std::string& ih) -> Result<std::string> {
      std::ifstream in(dataDir + "/torrents/" + ih + ".torrent", std::ios::binary);
      if (!in) return Error("torrent file not found");
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    cleaner = std::make_unique<TransferCleaner>(std::move(d));
    // deps holds a plain pointer to the fixture's database, and its callbacks capture this, so it
    // must not be used beyond the fixture.
    deps.DB = &db;
    deps.GetSharedFile = [this](const std::string& url) -> std::shared_ptr<ShareInfo> {
      auto it = registry.find(url);
      // Null means the share is not live; its row in the database may still exist.
      return it == registry.end() ? nullptr : it->second;
    };
    deps.GetAllSharedFiles = [this] {
      std::vector<std::shared_ptr<ShareInfo>> out;
      for (auto& [_, s] : registry) out.push_back(s);
      return out;
    };
    deps.DropSharedFile = [this](const std::string& url) { registry.erase(url); };
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the links some tests
  // make are no danger to their targets.
  void TearDown() override { fs::remove_all(root); }

  // Builds a share without registering it. A non-empty uploader token is what makes it a published
  // share; otherwise it counts as a download. The file name is the last part of the path, so an
  // empty path leaves the name empty too.
  std::shared_ptr<ShareInfo> Share(const std::string& url, const std::string& path, int64_t size,
                                   bool uploader = false, bool dir = false, const std::string& hash = kHash) {
    auto s = ShareInfo::New(ShareEnv{});
    s->EditFields([&](ShareFields& f) {
      f.ShareUrl = url;
      f.FilePath = path;
      f.FileSize = size;
      f.IsDirectory = dir;
      f.InfoHash = hash;
      f.FileName = fs::path(path).filename().string();
      if (uploader) f.UploaderToken = "token";
    });
    return s;
  }
  void Register(const std::shared_ptr<ShareInfo>& s) {
    registry[s->GetShareUrl()] = s;
    (void)db.SaveShare(*ShareInfoToDBModel(*s));
  }
  // Leaves the registry alone, as for a share that is recorded but not loaded.
  void Record(const std::shared_ptr<ShareInfo>& s) { (void)db.SaveShare(*ShareInfoToDBModel(*s)); }

  std::string root, dataDir, downloads, outside;
  std::unique_ptr<TransferCleaner> cleaner;
  FakeDB db;
  std::map<std::string, std::shared_ptr<ShareInfo>> registry;
  CancelShareDeps deps;
};

TEST_F(CleanupTest, PayloadRules) {
  // size is what the share claims, while content is what lies on the disk; the rules for
  // unfinished downloads compare the two. complete is passed to the cleaner as an argument and is
  // not a field of the share.
  struct Case {
    const char* name;
    std::string path;
    std::string content;
    int64_t size;
    bool uploader;
    bool complete;
    bool withPart;
    bool payloadStays;
  };
  // The first two cases differ in place: a published file is deleted only inside the data folder,
  // whatever its size. The next three are unfinished downloads: 5 of 5 bytes looks finished and
  // stays, the same with a part file goes, and 3 of 5 bytes goes. In the last, the download is
  // known to be finished, so neither the claimed size of 9 nor the part file costs it the payload.
  std::vector<Case> cases = {
      {"published outside the data folder", outside + "/src.bin", "12345", 99, true, false, false, true},
      {"published inside the data folder", dataDir + "/src.bin", "12345", 5, true, false, false, false},
      {"unfinished download that looks finished", downloads + "/a.bin", "12345", 5, false, false, false, true},
      {"unfinished download with a part file", downloads + "/b.bin", "12345", 5, false, false, true, false},
      {"unfinished download of another size", downloads + "/c.bin", "123", 5, false, false, false, false},
      {"finished download", downloads + "/d.bin", "12345", 9, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.path, c.content);
    if (c.withPart) Write(c.path + ".part", "xx");
    auto share = Share("s", c.path, c.size, c.uploader);
    ASSERT_TRUE(cleaner->removeTransferPayload(*share, c.complete).ok());
    EXPECT_EQ(fs::exists(c.path), c.payloadStays);
    // The part file goes in all cases, also where the payload itself stays.
    EXPECT_FALSE(fs::exists(c.path + ".part"));
  }
}

TEST_F(CleanupTest, UnfinishedFolderWithAPartFileAnywhereIsDeleted) {
  std::string folder = downloads + "/album";
  Write(folder + "/a.jpg", "12345");
  Write(folder + "/deep/b.jpg.part", "1");
  // The claimed 6 bytes equal the 5 of a.jpg plus the 1 of the part file, so the size alone would
  // make the folder look finished. Only the part file, one level down, gives it away.
  auto share = Share("s", folder, 6, false, true);
  ASSERT_TRUE(cleaner->removeTransferPayload(*share, false).ok());
  EXPECT_FALSE(fs::exists(folder));

  // Without a part file and with the full size it looks finished: it stays.
  Write(folder + "/a.jpg", "12345");
  // Again 5 + 1 = 6 bytes, now under the final name.
  Write(folder + "/deep/b.jpg", "1");
  ASSERT_TRUE(cleaner->removeTransferPayload(*share, false).ok());
  EXPECT_TRUE(fs::exists(folder + "/deep/b.jpg"));
}

TEST_F(CleanupTest, DeletionsOutsideTheFoldersAreRefused) {
  // A relative path would be resolved against the working directory of the process, so it is
  // refused before anything is deleted.
  auto relative = Share("s", "nothing/here.bin", 5);
  auto st = cleaner->removeTransferPayload(*relative, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "refusing non-absolute transfer payload path \"nothing/here.bin\"");

  // The data folder itself, or a folder holding it, is never a payload.
  fs::create_directories(downloads + "/holder");
  fs::rename(dataDir, downloads + "/holder/data");
  // The data folder now really lies in the holder folder, while its configured path is a link to
  // it. Comparing the paths as text would not show this; the links have to be resolved for the
  // guard to notice.
  fs::create_directory_symlink(downloads + "/holder/data", dataDir);
  auto holder = Share("s", downloads + "/holder", 5, false, true);
  st = cleaner->removeTransferPayload(*holder, false);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("refusing transfer payload path holding the app data directory"),
            std::string::npos)
      << st.error().Text();
  EXPECT_TRUE(fs::exists(downloads + "/holder/data"));
}

TEST_F(CleanupTest, SharesWhoseDataCannotBeDeletedCanStillBeCancelled) {
  // An unfinished download made into an earlier download folder: the share
  // goes, its data stays, and a warning names it.
  auto logger = std::make_shared<utils::Logger>(utils::Level::Trace);
  auto capture = std::make_shared<brindlemo::testing::LogCapture>();
  logger->AddHook(capture);
  // Starts from the settings of the existing cleaner, so that only the log differs.
  TransferCleanupDeps d = cleaner->Deps();
  d.Log = utils::Entry(logger);
  cleaner = std::make_unique<TransferCleaner>(std::move(d));
  // 3 bytes of a claimed 5: in the download folder such a file would be deleted, so it can stay
  // here only because of its place.
  Write(outside + "/victim.bin", "123");
  Write(dataDir + "/torrents/" + kHash + ".torrent", MetaInfo(1));
  Register(Share("old", outside + "/victim.bin", 5));
  ASSERT_TRUE(CancelShare("old", deps, *cleaner).ok());
  EXPECT_TRUE(fs::exists(outside + "/victim.bin"));
  EXPECT_FALSE(db.Has("old"));
  // Exactly one warning, with the full path, so the user can find the data that was left behind.
  EXPECT_EQ(capture->Count("Keeping transfer data outside the download folder: " + outside + "/victim.bin"), 1u)
      << capture->All();

  // A link in the download folder to data elsewhere goes as a link.
  fs::create_symlink(outside + "/victim.bin", downloads + "/link.bin");
  Register(Share("linked", downloads + "/link.bin", 5, false, false, std::string(40, 'e')));
  ASSERT_TRUE(CancelShare("linked", deps, *cleaner).ok());
  // is_symlink looks at the link itself, whereas exists would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(downloads + "/link.bin"));
  EXPECT_TRUE(fs::exists(outside + "/victim.bin"));
  EXPECT_FALSE(db.Has("linked"));

  // So does one whose target is gone.
  fs::create_symlink(outside + "/gone.bin", downloads + "/dangling.bin");
  Register(Share("dangling", downloads + "/dangling.bin", 5, false, false, std::string(40, 'd')));
  ASSERT_TRUE(CancelShare("dangling", deps, *cleaner).ok());
  // exists would be false here even if the link were still there, because its target is missing;
  // only is_symlink can tell.
  EXPECT_FALSE(fs::is_symlink(downloads + "/dangling.bin"));
  EXPECT_FALSE(db.Has("dangling"));
}

TEST_F(CleanupTest, PathRules) {
  EXPECT_EQ(safePayloadDeletionPath("/").error().Text(), "refusing filesystem root as transfer payload path \"/\"");
  // The path comes back normalised: the doubled slash collapses and "b/.." cancels out, leaving
  // /a/c.
  EXPECT_EQ(*safePayloadDeletionPath("/a//b/../c"), "/a/c");
  // The data folder is root/data, so ".." followed by "x" leads to root/x, beside it. The check
  // has to come after the parts are joined and normalised.
  EXPECT_EQ(appDataPath(dataDir, {"..", "x"}).error().Text(),
            "refusing path outside app data directory: " + root + "/x");
  EXPECT_EQ(*appDataPath(dataDir, {"torrents", "h.torrent"}), dataDir + "/torrents/h.torrent");
  // An empty data folder is refused, as the joined path would otherwise not be tied to any folder.
  EXPECT_FALSE(appDataPath("", {"x"}).ok());
}

TEST_F(CleanupTest, InfoHashIsCheckedAndMetainfoAndLegacyRowsGo) {
  // Both a missing transfer and a malformed hash must end in an error before any path is built
  // from them.
  EXPECT_EQ(cleaner->CleanupTransferData(nullptr, false, false).error().Text(), "transfer is required");
  auto bad = Share("s", "", 0, false, false, "xyz");
  EXPECT_EQ(cleaner->CleanupTransferData(bad.get(), false, false).error().Text(),
            "invalid torrent info hash \"xyz\"");

  // The same hash as kHash in capitals. The metainfo file is stored under this spelling and must
  // be found by it, while the table rows must go in either spelling.
  std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  Write(dataDir + "/torrents/" + upper + ".torrent", MetaInfo(2));
  // Not a real database; the cleanup has to leave the file where it is.
  Write(dataDir + "/.torrent.bolt.db", "left alone");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dataDir + "/.torrent.db").c_str(), &raw), SQLITE_OK);
  Exec(raw, "CREATE TABLE piece_completion (infohash TEXT, \"index\" INTEGER, complete INTEGER)");
  // Three rows: one in each spelling of the hash, and one of another torrent that has to survive.
  Exec(raw, "INSERT INTO piece_completion VALUES ('" + kHash + "', 0, 1), ('" + upper + "', 1, 1), ('" +
                std::string(40, 'f') + "', 0, 1)");
  // Closed before the cleanup, so this connection cannot hold a lock while the cleaner writes.
  sqlite3_close(raw);

  auto share = Share("s", "", 0, false, false, upper);
  ASSERT_TRUE(cleaner->CleanupTransferData(share.get(), false, false).ok());
  EXPECT_FALSE(fs::exists(dataDir + "/torrents/" + upper + ".torrent"));
  EXPECT_TRUE(fs::exists(dataDir + "/.torrent.bolt.db"));

  ASSERT_EQ(sqlite3_open((dataDir + "/.torrent.db").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM piece_completion", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);  // only the other torrent's row
  sqlite3_finalize(stmt);
  sqlite3_close(raw);

  // Neither database and no metainfo file: nothing to clear, no error.
  fs::remove(dataDir + "/.torrent.db");
  fs::remove(dataDir + "/.torrent.bolt.db");
  EXPECT_TRUE(cleaner->removePieceCompletion(kHash).ok());
}

TEST_F(CleanupTest, PieceCompletionIsClearedInTheStoreTheEngineUses) {
  // The engine keeps its store per environment ("live" in the data folder
  // itself); records left there made a new download of the same torrent
  // claim pieces whose data was deleted.
  struct Case {
    const char* env;
    bool legacyToo;
  } cases[] = {{"live", false}, {"docker", false}, {"docker", true}};
  // Only ih is cleared below; other is the control that shows the rest of the store is untouched.
  const auto ih = *torrentclient::InfoHash::FromHex(kHash);
  const auto other = *torrentclient::InfoHash::FromHex(std::string(40, 'e'));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + (c.legacyToo ? " with the legacy table" : ""));
    // Each case starts with an empty data folder, so no store or legacy table is left from the one
    // before.
    fs::remove_all(dataDir);
    fs::create_directories(dataDir);
    StorageLayout layout(dataDir, c.env, utils::Log());
    auto store = layout.PieceCompletion();
    ASSERT_TRUE(store.ok()) << store.error().Text();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*store)->Set(ih, i, true).ok());
    ASSERT_TRUE((*store)->Set(other, 0, true).ok());
    Write(dataDir + "/torrents/" + kHash + ".torrent", MetaInfo(3));
    if (c.legacyToo) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open((dataDir + "/.torrent.db").c_str(), &raw), SQLITE_OK);
      Exec(raw, "CREATE TABLE piece_completion (infohash TEXT, \"index\" INTEGER, complete INTEGER)");
      Exec(raw, "INSERT INTO piece_completion VALUES ('" + kHash + "', 0, 1)");
      sqlite3_close(raw);
    }
    TransferCleanupDeps d = cleaner->Deps();
    // Gives the cleaner the layout's store rather than letting it look for a file. The lambda
    // refers to layout, which is declared before envCleaner in the loop and so outlives it.
    d.PieceCompletion = [&layout] { return layout.PieceCompletion(); };
    d.PieceCompletionDir = layout.PieceCompletionFolder();
    TransferCleaner envCleaner(std::move(d));
    ASSERT_TRUE(envCleaner.removePieceCompletion(kHash).ok());

    // Read through the store the pieces were set in, so a cleaner that cleared some other store
    // would leave three true values here.
    auto left = (*store)->CompletePieces(ih, 3);
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(*left, std::vector<bool>(3, false));
    EXPECT_EQ(*(*store)->CompletePieces(other, 1), std::vector<bool>{true});
    if (c.legacyToo) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open((dataDir + "/.torrent.db").c_str(), &raw), SQLITE_OK);
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM piece_completion", -1, &stmt, nullptr);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
      // With an engine store at hand, the legacy table still has to be cleared as well.
      EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
      sqlite3_finalize(stmt);
      sqlite3_close(raw);
    }
    (void)layout.closePieceCompletion();
  }
}

TEST_F(CleanupTest, CancelKeepsDataAnotherShareUses) {
  std::string file = dataDir + "/shared.bin";
  Write(file, "12345");
  Write(dataDir + "/torrents/" + kHash + ".torrent", MetaInfo(1));
  // The test keeps its own pointer, because the cancel drops the share from the registry and the
  // last check needs it.
  auto cancelled = Share("one", file, 5, true);
  Register(cancelled);
  // Another share of the same torrent, recorded only in the database.
  Record(Share("two", dataDir + "/copy.bin", 5, true));

  ASSERT_TRUE(CancelShare("one", deps, *cleaner).ok());
  // The other share has a different path but the same info hash. That alone is enough to keep the
  // file and the metainfo.
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(dataDir + "/torrents/" + kHash + ".torrent"));
  EXPECT_FALSE(db.Has("one"));
  EXPECT_TRUE(db.Has("two"));
  EXPECT_EQ(registry.count("one"), 0u);
  EXPECT_TRUE(cancelled->IsStopped());
}

TEST_F(CleanupTest, CancelKeepsAPayloadAnotherTorrentUsesButDropsItsOwnMetadata) {
  std::string folder = dataDir + "/folder";
  Write(folder + "/inner.bin", "12345");
  Write(dataDir + "/torrents/" + kHash + ".torrent", MetaInfo(1));
  Register(Share("folder", folder, 5, true, true));
  // Another torrent, whose file lies inside the first one's folder. Deleting that folder would
  // take this share's data along.
  Register(Share("inner", folder + "/inner.bin", 5, true, false, std::string(40, 'e')));

  ASSERT_TRUE(CancelShare("folder", deps, *cleaner).ok());
  EXPECT_TRUE(fs::exists(folder + "/inner.bin"));
  // No other share has this hash, so the metainfo goes even though the payload must stay. The two
  // decisions are made separately.
  EXPECT_FALSE(fs::exists(dataDir + "/torrents/" + kHash + ".torrent"));
  EXPECT_FALSE(db.Has("folder"));
}

// A cancel must close the torrent, wait until the engine reports it removed, and only then delete.
// The fake torrent holds back that report, so the test can look at the state in between.
TEST_F(CleanupTest, NothingIsDeletedBeforeTheEngineLetsGoOfTheTorrent) {
  std::string file = dataDir + "/busy.bin";
  Write(file, "12345");
  Write(dataDir + "/torrents/" + kHash + ".torrent", MetaInfo(1));
  auto share = Share("busy", file, 5);
  auto torrent = brindlemo::testing::FakeTorrent::Make(1);
  torrent->HoldRemoval();
  share->Start();
  share->SetTorrent(torrent);
  Register(share);

  // Written in the second thread and read only after the join below, which is what makes the
  // access sound without a lock.
  Status st;
  Notification done;
  std::thread cancel([&] {
    st = CancelShare("busy", deps, *cleaner);
    done.Fire();
  });
  // Kept in a variable and checked with EXPECT, because an ASSERT would return while the thread is
  // still joinable, and destroying such a thread ends the process.
  const bool closed = torrent->Closed().WaitFor(std::chrono::seconds(5));
  EXPECT_TRUE(closed);
  // The cancel must still be waiting after 200 ms, as the removal has not been released yet.
  EXPECT_FALSE(done.WaitFor(std::chrono::milliseconds(200)));
  EXPECT_TRUE(fs::exists(file)) << "deleted while the engine may still write it";
  torrent->ReleaseRemoval();
  const bool ended = done.WaitFor(std::chrono::seconds(5));
  cancel.join();  // bounded: the cancel gives up waiting after its time-out
  // Asserted only after the join, for the same reason as above.
  ASSERT_TRUE(ended);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(db.Has("busy"));

  // An engine that never lets go: the data and the row stay for a later try.
  Write(file, "12345");
  auto stuck = Share("stuck", file, 5, false, false, std::string(40, 'e'));
  auto held = brindlemo::testing::FakeTorrent::Make(2);
  held->HoldRemoval();
  stuck->Start();
  stuck->SetTorrent(held);
  Register(stuck);
  // Kept short because this cancel is meant to run into its time-out; the one above still used the
  // default.
  deps.RemovalTimeout = std::chrono::milliseconds(50);
  EXPECT_FALSE(CancelShare("stuck", deps, *cleaner).ok());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(db.Has("stuck"));
}

TEST_F(CleanupTest, CancellingADownloadLeavesTheUsersFolderOfTheSameName) {
  // A page registers "Photos" while the user has a folder of that name.
  Write(downloads + "/Photos/holiday.jpg", "the user's own");
  auto share = Share("photos", "", 99, false, true);
  // Share() takes the name from the path, which is empty here, and SetDownloadDir needs a name to
  // choose the folder.
  share->EditFields([](ShareFields& f) { f.FileName = "Photos"; });
  ASSERT_TRUE(share->SetDownloadDir(downloads).ok());
  // "Photos" is taken by the user's folder, so the share gets a numbered name of its own.
  ASSERT_EQ(share->GetFilePath(), downloads + "/Photos (1)");
  Write(downloads + "/Photos (1)/a.jpg.part", "partial");
  // Registered only now, so that the row holds the chosen path and not the empty one.
  Register(share);
  ASSERT_TRUE(CancelShare("photos", deps, *cleaner).ok());
  EXPECT_FALSE(fs::exists(downloads + "/Photos (1)"));
  EXPECT_TRUE(fs::exists(downloads + "/Photos/holiday.jpg"));

  // A record whose path is not the one this client made keeps it.
  auto moved = Share("moved", downloads + "/Photos", 99, false, true, std::string(40, 'e'));
  // FilePath names the user's folder and CreatedPath another. The folder holds 14 bytes of a
  // claimed 99, so by size it would pass for an unfinished download; only the differing paths
  // protect it.
  moved->EditFields([&](ShareFields& f) { f.CreatedPath = downloads + "/Photos (2)"; });
  Register(moved);
  ASSERT_TRUE(CancelShare("moved", deps, *cleaner).ok());
  EXPECT_TRUE(fs::exists(downloads + "/Photos/holiday.jpg"));
}

TEST_F(CleanupTest, FailedCleanupKeepsTheRow) {
  // Only recorded, so the cancel has to work from the row. Its relative path is refused by the
  // cleaner.
  Record(Share("rel", "relative/path.bin", 5));
  auto st = CancelShare("rel", deps, *cleaner);
  ASSERT_FALSE(st.ok());
  // The row stays, so the share can still be cancelled later instead of being forgotten with its
  // data in place.
  EXPECT_TRUE(db.Has("rel"));
  // Neither registered nor recorded: nothing to do.
  EXPECT_TRUE(CancelShare("unknown", deps, *cleaner).ok());
}

TEST_F(CleanupTest, PersistedProgressCountsTheLegacyRows) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dataDir + "/.torrent.db").c_str(), &raw), SQLITE_OK);
  Exec(raw, "CREATE TABLE piece_completion (infohash TEXT, \"index\" INTEGER, complete INTEGER)");
  Exec(raw, "INSERT INTO piece_completion VALUES ('" + kHash + "', 0, 1), ('" + kHash + "', 1, 1), ('" + kHash +
                "', 2, 1), ('" + kHash + "', 3, 0), ('" + kHash + "', 8, 1), ('" + kHash + "', 9, 1)");
  auto share = Share("s", "", 0);
  share->SetMetaInfoBencoded(MetaInfo(8));
  // Three of eight pieces count: 0, 1 and 2. Piece 3 is marked incomplete, and 8 and 9 lie beyond
  // the last piece, which is 7. 3 / 8 is 37.5 percent.
  EXPECT_EQ(cleaner->persistedProgressPercentage(*share), 37.5);

  // Cached: more rows change nothing until the cleanup drops the value.
  Exec(raw, "INSERT INTO piece_completion VALUES ('" + kHash + "', 4, 1), ('" + kHash + "', 4, 1), ('" + kHash +
                "', 5, 1), ('" + kHash + "', 6, 1), ('" + kHash + "', 7, 1), ('" + kHash + "', 7, 1), ('" + kHash +
                "', 7, 1)");
  sqlite3_close(raw);
  // By now the table has rows for more pieces, so an unchanged 37.5 can only come from the stored
  // value.
  EXPECT_EQ(cleaner->persistedProgressPercentage(*share), 37.5);
  ASSERT_TRUE(cleaner->CleanupTransferData(share.get(), true, false).ok());
  // The cleanup cleared the rows as well; put back ten for eight pieces.
  ASSERT_EQ(sqlite3_open((dataDir + "/.torrent.db").c_str(), &raw), SQLITE_OK);
  for (int i = 0; i < 10; ++i) {
    // The index wraps at 8, so the ten rows are pieces 0 to 7 and then 0 and 1 again.
    Exec(raw, "INSERT INTO piece_completion VALUES ('" + kHash + "', " + std::to_string(i % 8) + ", 1)");
  }
  sqlite3_close(raw);
  // Counting rows would give 10 / 8, or 125 percent; repeated pieces must not lift the value above
  // 100.
  EXPECT_EQ(cleaner->persistedProgressPercentage(*share), 100.0);

  auto noMeta = Share("s2", "", 0);
  // Without metainfo the number of pieces is unknown, so there is no value at all rather than 0
  // percent.
  EXPECT_FALSE(cleaner->persistedProgressPercentage(*noMeta).has_value());
}

}  // namespace
}  // namespace brindlemo::client
