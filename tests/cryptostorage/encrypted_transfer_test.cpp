// Two engines on 127.0.0.1: an encrypted file and an encrypted folder seeded
// through CryptoStorage on one and downloaded through it on the other,
// byte-identical, with piece 0 arriving last, a restart half-way, and a
// wrong key, a full disk and a hostile folder stream that each end with a
// clear error instead of success.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "cryptostorage/crypto_storage.h"
#include "cryptostorage/dir_store.h"
#include "cryptostorage/file_store.h"
#include "cryptostorage/scan_directory.h"
#include "cryptostorage/seed_torrent.h"
#include "torrentclient/engine_fixture.h"

namespace brindlemo::cryptostorage {
namespace {

using namespace std::chrono_literals;
using torrentclient::Client;
using torrentclient::PeerAddress;
using torrentclient::PiecePriority;
using torrentclient::Torrent;
namespace tc = torrentclient::testing;

// Each piece carries 528 bytes that are not plaintext, so a full 64 KiB piece holds 65,536 - 528 =
// 65,008 bytes of the source. A file of 2 MiB + 777 bytes (2,097,929) therefore makes 32 full
// pieces and a 33rd with the last 17,673 bytes.
constexpr std::int64_t kPieceLength = 64 * 1024;

// Copies by iterator range, not as a C string, because the info dictionary holds raw hash bytes
// and a zero byte among them must not end the text.
std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Waits until `pieces` are all complete in `t`, through its piece-state
// changes. The seeder is offered again every second, in case a loaded
// machine dropped the first connection attempt.
bool AwaitPieces(Torrent& t, const std::set<int>& pieces, const PeerAddress& seeder,
                 std::chrono::milliseconds deadline) {
  // The subscription comes before the first check. A piece that completes between the check and
  // the wait then still leaves a change to wake up on; subscribing later could miss it and cost a
  // full second.
  auto sub = t.SubscribePieceStateChanges();
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    bool all = true;
    for (int p : pieces) all = all && t.PieceComplete(p);
    if (all) return true;
    // A failed torrent ends the wait at once instead of using up the deadline. The clock is read
    // only between waits of up to 1 s, so the call can overrun its deadline by about that much.
    if (t.Failure() || std::chrono::steady_clock::now() >= until) return false;
    if (WaitAnyFor({&sub->Changes()}, 1s) == 0) {
      // Drains the queued changes, since one pass over the set covers them all. Which piece
      // changed does not matter: the loop asks the torrent again for every piece.
      while (sub->Changes().TryReceive()) {
      }
    } else {
      t.AddPeers({seeder});
    }
  }
}

// Returns true only if completion fires in time. False means either a failure or a timeout, so a
// test that expects a certain error must also look at Failure(). Completion is tested before
// failure in each round, and a failure is noticed only after that round's wait of up to 1 s.
bool AwaitComplete(Torrent& t, const PeerAddress& seeder, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (WaitAnyFor({&t.Complete()}, 1s) == 0) return true;
    if (t.Failure()) return false;
    t.AddPeers({seeder});
  }
  return false;
}

class EncryptedTransferTest : public ::testing::Test {
 protected:
  // The two store directories are made first because the completion databases are opened inside
  // them. The seeding engine comes last, as its configuration takes the store.
  void SetUp() override {
    std::filesystem::create_directories(dir / "seedstore");
    std::filesystem::create_directories(dir / "dlstore");
    seed_store = *torrentclient::OpenSqlitePieceCompletion(dir / "seedstore");
    seeder = *torrentclient::CreateTorrentClient(tc::QuietConfig(seed_store, {true, false}));
  }
  // The engines are closed here, while the fixture's members still exist, because the download
  // callback uses mu and the fields it guards. The downloader is null if a test never made one or
  // stopped after resetting it.
  void TearDown() override {
    if (downloader) (void)downloader->Close();
    (void)seeder->Close();
  }

  // The completion store is opened once and kept when an engine is dropped. A second call in the
  // same test therefore gives a new engine that sees the pieces the first one recorded, which is
  // what makes it a restart.
  std::shared_ptr<Client> NewDownloader() {
    if (!dl_store) dl_store = *torrentclient::OpenSqlitePieceCompletion(dir / "dlstore");
    return *torrentclient::CreateTorrentClient(tc::QuietConfig(dl_store, {true, false}));
  }

  // Adds the built seed to the seeding engine over `plaintext` (a path or a store).
  void StartSeed(const SeedTorrent& st, const std::string& path, std::shared_ptr<PlaintextStore> store) {
    seed = st;
    auto ih = torrentclient::InfoHash::FromBytes(
        std::string_view(reinterpret_cast<const char*>(st.InfoHash.data()), 20));
    // A new share starts with every piece: it can generate all of them.
    for (int i = 0; i < st.NumPieces; ++i) ASSERT_TRUE(seed_store->Set(ih, i, true).ok());
    // The seeder encrypts from the plaintext on demand, so it needs the very key, base nonce and
    // piece 0 slot of the build: other values would give other ciphertext, which would not match
    // the hashes in the metainfo. A file share passes a path and a null store, a folder share an
    // empty path and a store.
    auto storage = New(Config{.Key = st.Key, .PlaintextPath = path, .Plaintext = std::move(store),
                              .PieceCompletion = seed_store, .BaseNonce = st.BaseNonce, .Piece0Slot = st.Piece0Slot,
                              .ReadOnlyPlaintext = true, .PieceHashes = *PieceHashesFromMetainfo(st.InfoBytes)});
    ASSERT_TRUE(storage.ok()) << storage.error().Text();
    auto added = seeder->AddTorrent(AsString(st.InfoBytes), torrentclient::StorageChoice(*storage));
    ASSERT_TRUE(added.ok()) << added.error().Text();
    seeding = *added;
  }

  // Seeds `size` random bytes as the encrypted file src/<name>.
  SeedTorrent SeedRandomFile(const std::string& name, std::int64_t size, std::uint32_t random_seed) {
    const std::string path = dir / ("src/" + name);
    tc::WriteRandomFile(path, size, random_seed);
    auto st = BuildSeedTorrentWithKey(path, name, "", kPieceLength, nullptr, std::nullopt);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    // ASSERT macros return without a value, so they cannot be used in a function that returns a
    // SeedTorrent. An empty result is returned instead, and callers check `seeding`, which stays
    // null if the build or StartSeed failed.
    if (!st.ok()) return {};
    StartSeed(*st, path, nullptr);
    return *st;
  }

  PeerAddress SeederAddress() { return PeerAddress{"127.0.0.1", static_cast<uint16_t>(seeder->ListenPort()), "", "", true}; }

  // Call NewDownloader first: it opens dl_store, which is still null before that. The nonce and
  // slot are left out, as a new downloader has only the key and must learn them from piece 0; the
  // callback counts how often that happens. The caller adds the plaintext path or store.
  Config DownloadConfig(const Bytes& key) {
    return Config{.Key = key, .PieceCompletion = dl_store, .OnSecretsLearned = [this](const Bytes& n, const Bytes& s) {
                    std::lock_guard lock(mu);
                    ++secrets_calls;
                    nonce = n;
                    slot = s;
                  }};
  }

  // Declared first so that it is destroyed last, after the stores and engines that keep files
  // under it.
  tc::TempDir dir;
  std::shared_ptr<torrentclient::PieceCompletionStore> seed_store, dl_store;
  std::shared_ptr<Client> seeder, downloader;
  std::shared_ptr<Torrent> seeding;
  SeedTorrent seed;
  std::mutex mu;
  int secrets_calls = 0;  // guarded by mu
  Bytes nonce, slot;      // guarded by mu
};

TEST_F(EncryptedTransferTest, FileWithPieceZeroLast) {
  tc::WriteRandomFile(dir / "src/movie clip.bin", 2 * 1024 * 1024 + 777, 3);
  auto st = BuildSeedTorrentWithKey(dir / "src/movie clip.bin", "movie clip.bin", "", kPieceLength, nullptr,
                                    std::nullopt);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  StartSeed(*st, dir / "src/movie clip.bin", nullptr);

  downloader = NewDownloader();
  Config cfg = DownloadConfig(st->Key);
  cfg.PlaintextPath = dir / "dl/movie clip.bin";
  auto t = *downloader->AddTorrent(AsString(st->InfoBytes), torrentclient::StorageChoice(*New(cfg)));
  // Piece 0 is left out of the requests, so the downloader gets pieces 1 to 32 with no base nonce
  // to decrypt them. PieceComplete reports them as done, while the totals checked below still
  // count nothing.
  std::set<int> rest;
  for (int i = 1; i < st->NumPieces; ++i) {
    rest.insert(i);
    t->SetPiecePriority(i, PiecePriority::kNormal);
  }
  t->AddPeers({SeederAddress()});
  bool got_rest = AwaitPieces(*t, rest, SeederAddress(), 15s);
  if (!got_rest) {
    std::string missing;
    for (int i : rest) if (!t->PieceComplete(i)) missing += std::to_string(i) + " ";
    ADD_FAILURE() << "missing " << missing << " completed " << t->NumCompletedPieces() << " of " << st->NumPieces
                  << "; seeder: " << (seeding->Failure() ? seeding->Failure()->Text() : "no failure");
  }
  ASSERT_TRUE(got_rest) << (t->Failure() ? t->Failure()->Text() : "no failure");
  EXPECT_FALSE(t->Complete().HasFired());
  // Verified, but held in the spill file: nothing of them is on disk yet.
  EXPECT_EQ(t->NumCompletedPieces(), 0);
  EXPECT_EQ(t->BytesMissing(), t->TotalLength());
  {
    // The lock is held only for this check. The callback takes the same mutex, so keeping it
    // across the wait for completion below would block the callback that the download has to run.
    std::lock_guard lock(mu);
    EXPECT_EQ(secrets_calls, 0);
  }
  // Piece 0 brings the nonce and the header slot. With them the held pieces can be decrypted and
  // written, so completion now depends on this one request.
  t->SetPiecePriority(0, PiecePriority::kNow);
  ASSERT_TRUE(AwaitComplete(*t, SeederAddress(), 15s)) << (t->Failure() ? t->Failure()->Text() : "no failure");
  EXPECT_EQ(t->NumCompletedPieces(), st->NumPieces);
  EXPECT_EQ(tc::ReadFile(dir / "dl/movie clip.bin"), tc::ReadFile(dir / "src/movie clip.bin"));
  std::lock_guard lock(mu);
  EXPECT_EQ(secrets_calls, 1);
  EXPECT_EQ(nonce, st->BaseNonce);
  EXPECT_EQ(slot, st->Piece0Slot);
}

TEST_F(EncryptedTransferTest, FolderRestartedHalfWay) {
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"a/b/deep.bin", 700 * 1024}, {"a/empty", 0}, {"name with spaces.txt", 90 * 1024},
      {"\xc3\xa9t\xc3\xa9/\xe6\xbc\xa2\xe5\xad\x97.md", 300 * 1024 + 5}, {"z", 1}};
  std::uint32_t n = 10;
  // Each file gets its own random seed, so contents written to the wrong path would show up in the
  // comparison. The files total 1,116,166 bytes, more than 17 chunks of 65,008, so there are at
  // least 18 pieces and the first half has at least 9.
  for (const auto& [name, size] : files) tc::WriteRandomFile(dir / ("src/share/" + name), size, n++);
  auto scan = ScanDirectory(dir / "src/share");
  ASSERT_TRUE(scan.ok());
  auto seed_dir = *NewDirStoreForSeed(dir / "src/share", scan->ManifestBytes, scan->Entries);
  auto st = BuildSeedTorrentDirWithKey(*seed_dir, scan->PackedSize, "share", scan->ManifestLen, scan->FileCount,
                                       kPieceLength, nullptr, std::nullopt);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  StartSeed(*st, "", seed_dir);

  Bytes manifest;
  std::set<int> first_half;
  for (int i = 0; i < st->NumPieces / 2; ++i) first_half.insert(i);
  {
    downloader = NewDownloader();
    auto store = *NewDirStoreForDownload(dir / "dl/share");
    // The callback holds a reference to `manifest`, which is declared outside this block because
    // the restart needs the bytes after the first store and engine are gone.
    store->OnManifestLearned([&](const Bytes& m, const std::vector<ManifestEntry>&) { manifest = m; });
    Config cfg = DownloadConfig(st->Key);
    cfg.Plaintext = store;
    auto t = *downloader->AddTorrent(AsString(st->InfoBytes), torrentclient::StorageChoice(*New(cfg)));
    for (int i : first_half) t->SetPiecePriority(i, PiecePriority::kNormal);
    t->AddPeers({SeederAddress()});
    ASSERT_TRUE(AwaitPieces(*t, first_half, SeederAddress(), 15s)) << (t->Failure() ? t->Failure()->Text() : "no failure");
    (void)downloader->Close();
    downloader.reset();
  }
  // The manifest must have been learned from the first half alone. Without it the restart below
  // could not rebuild the folder's layout.
  ASSERT_EQ(manifest, scan->ManifestBytes);

  // The restart gets back what the share record kept.
  downloader = NewDownloader();
  auto entries = *e2ee::ParseDirectoryManifest(manifest, static_cast<std::int64_t>(manifest.size()));
  auto store = NewDirStoreForDownload(dir / "dl/share", manifest, entries);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  Config cfg = DownloadConfig(st->Key);
  cfg.Plaintext = *store;
  {
    // These are the values the first run's callback delivered, not those of the seed, so the test
    // also shows that what a downloader learns is enough to resume.
    std::lock_guard lock(mu);
    cfg.BaseNonce = nonce;
    cfg.Piece0Slot = slot;
  }
  cfg.PieceHashes = *PieceHashesFromMetainfo(st->InfoBytes);
  auto t = *downloader->AddTorrent(AsString(st->InfoBytes), torrentclient::StorageChoice(*New(cfg)));
  // Checked before any peer is added, so these pieces can only come from the completion record and
  // the data on disk.
  for (int i : first_half) EXPECT_TRUE(t->PieceComplete(i)) << i;
  t->DownloadAll();
  t->AddPeers({SeederAddress()});
  ASSERT_TRUE(AwaitComplete(*t, SeederAddress(), 15s)) << (t->Failure() ? t->Failure()->Text() : "no failure");
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tc::ReadFile(dir / ("dl/share/" + name)), tc::ReadFile(dir / ("src/share/" + name)));
  }
  // An empty file has no bytes to compare, so its existence is checked separately.
  EXPECT_TRUE(std::filesystem::exists(dir / "dl/share/a/empty"));
}

// The plaintext of a seed held in memory (a hostile uploader's stream).
class MemoryStore : public PlaintextStore {
 public:
  explicit MemoryStore(Bytes data) : data_(std::move(data)) {}
  Status Close() override { return Ok(); }
  // Follows the short-read rule: a read that crosses the end returns the bytes that are left, and
  // one at or past the end returns 0 rather than an error.
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t off) override {
    if (off >= static_cast<std::int64_t>(data_.size())) return std::size_t{0};
    std::size_t n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(off));
    std::copy_n(data_.begin() + off, n, buf.begin());
    return n;
  }
  Result<std::size_t> WriteAt(ByteView, std::int64_t) override { return Error("read-only"); }

 private:
  Bytes data_;
};

// A plaintext file on a disk that fills up after `room` bytes.
class FullDiskStore : public PlaintextStore {
 public:
  FullDiskStore(std::shared_ptr<PlaintextStore> inner, std::int64_t room) : inner_(std::move(inner)), room_(room) {}
  Status Close() override { return inner_->Close(); }
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t off) override { return inner_->ReadAt(buf, off); }
  Result<std::size_t> WriteAt(ByteView data, std::int64_t off) override {
    // The limit applies to where a write ends, not to how much was written before, and a write
    // that crosses it is refused whole. With room for 3 chunks, chunks 0 to 2 fit, while chunk 3
    // would end at 4 chunks and fails, even if it arrives first.
    if (off + static_cast<std::int64_t>(data.size()) > room_) return Error::FromErrno("write dl.bin", ENOSPC);
    return inner_->WriteAt(data, off);
  }
  Status Sync() override { return inner_->Sync(); }

 private:
  std::shared_ptr<PlaintextStore> inner_;
  const std::int64_t room_;
};

TEST_F(EncryptedTransferTest, RestartThatLostTheNonceFetchesAgainInsteadOfWritingZeros) {
  const SeedTorrent st = SeedRandomFile("f.bin", 12 * (kPieceLength - 528) + 99, 21);
  ASSERT_TRUE(seeding);
  // Piece 0 is among them, so the first run does learn the nonce and really writes and records
  // these pieces. The second run then loses only what this test leaves out of its configuration.
  const std::set<int> head = {0, 1, 2, 3};
  {
    downloader = NewDownloader();
    Config cfg = DownloadConfig(st.Key);
    cfg.PlaintextPath = dir / "dl/f.bin";
    auto t = *downloader->AddTorrent(AsString(st.InfoBytes), torrentclient::StorageChoice(*New(cfg)));
    for (int i : head) t->SetPiecePriority(i, PiecePriority::kNormal);
    t->AddPeers({SeederAddress()});
    ASSERT_TRUE(AwaitPieces(*t, head, SeederAddress(), 15s)) << (t->Failure() ? t->Failure()->Text() : "no failure");
    (void)downloader->Close();
    downloader.reset();
  }
  // Restarted without the nonce and header slot that piece 0 gave: the
  // pieces on record cannot be trusted, so everything is fetched again.
  downloader = NewDownloader();
  Config cfg = DownloadConfig(st.Key);
  cfg.PlaintextPath = dir / "dl/f.bin";
  auto t = *downloader->AddTorrent(AsString(st.InfoBytes), torrentclient::StorageChoice(*New(cfg)));
  for (int i : head) EXPECT_FALSE(t->PieceComplete(i)) << i;
  EXPECT_EQ(t->NumCompletedPieces(), 0);
  t->DownloadAll();
  t->AddPeers({SeederAddress()});
  ASSERT_TRUE(AwaitComplete(*t, SeederAddress(), 15s)) << (t->Failure() ? t->Failure()->Text() : "no failure");
  EXPECT_EQ(tc::ReadFile(dir / "dl/f.bin"), tc::ReadFile(dir / "src/f.bin"));
  EXPECT_EQ(t->BytesMissing(), 0);
}

TEST_F(EncryptedTransferTest, FullDiskEndsWithClearErrorNotCompletion) {
  const std::int64_t chunk = kPieceLength - 528;
  const SeedTorrent st = SeedRandomFile("f.bin", 8 * chunk, 23);
  ASSERT_TRUE(seeding);
  downloader = NewDownloader();
  Config cfg = DownloadConfig(st.Key);
  cfg.Plaintext = std::make_shared<FullDiskStore>(*openFileStore(dir / "dl/f.bin"), 3 * chunk);
  auto t = *downloader->AddTorrent(AsString(st.InfoBytes), torrentclient::StorageChoice(*New(cfg)));
  // Until piece 0 arrives nothing can be decrypted, so nothing reaches the plaintext store. Asking
  // for it first brings the download to the full disk sooner.
  t->SetPiecePriority(0, PiecePriority::kNow);
  t->DownloadAll();
  t->AddPeers({SeederAddress()});
  ASSERT_TRUE(t->Failed().WaitFor(15s));
  ASSERT_TRUE(t->Failure().has_value());
  EXPECT_NE(t->Failure()->Text().find("No space left on device"), std::string::npos) << t->Failure()->Text();
  // The torrent has already failed here; the extra wait shows that completion does not fire
  // afterwards, even when the seeder is offered again.
  EXPECT_FALSE(AwaitComplete(*t, SeederAddress(), 2s));
  EXPECT_LT(t->NumCompletedPieces(), st.NumPieces);
  EXPECT_GT(t->BytesMissing(), 0);
}

TEST_F(EncryptedTransferTest, UnfinishedFolderManifestIsAnErrorNotCompletion) {
  // A hostile uploader's folder: the packed stream opens a manifest and
  // never closes it.
  Bytes stream(600 * 1024, ' ');
  stream[0] = '[';
  auto hostile = std::make_shared<MemoryStore>(stream);
  // The whole stream is declared as manifest, with a file count of 0. After the opening bracket
  // come only spaces, so each further piece leaves the manifest open until the data runs out.
  auto st = BuildSeedTorrentDirWithKey(*hostile, static_cast<std::int64_t>(stream.size()), "share",
                                       static_cast<std::int64_t>(stream.size()), 0, kPieceLength, nullptr,
                                       std::nullopt);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  StartSeed(*st, "", hostile);
  downloader = NewDownloader();
  Config cfg = DownloadConfig(st->Key);
  cfg.Plaintext = *NewDirStoreForDownload(dir / "dl/share");
  auto t = *downloader->AddTorrent(AsString(st->InfoBytes), torrentclient::StorageChoice(*New(cfg)));
  t->SetPiecePriority(0, PiecePriority::kNow);
  t->DownloadAll();
  t->AddPeers({SeederAddress()});
  // A timeout would give false as well, so the checks that follow require a recorded failure with
  // the right text.
  EXPECT_FALSE(AwaitComplete(*t, SeederAddress(), 15s));
  ASSERT_TRUE(t->Failure().has_value());
  EXPECT_NE(t->Failure()->Text().find("folder manifest never completed"), std::string::npos) << t->Failure()->Text();
  EXPECT_FALSE(t->Complete().HasFired());
}

TEST_F(EncryptedTransferTest, WrongKeyEndsWithClearError) {
  tc::WriteRandomFile(dir / "src/f.bin", 300 * 1024, 5);
  auto st = BuildSeedTorrentWithKey(dir / "src/f.bin", "f.bin", "", kPieceLength, nullptr, std::nullopt);
  ASSERT_TRUE(st.ok());
  StartSeed(*st, dir / "src/f.bin", nullptr);
  downloader = NewDownloader();
  Bytes wrong = st->Key;
  // One flipped bit keeps the key at 32 bytes, so it is not turned away for its length. The piece
  // hashes cover ciphertext and still match; the mistake shows only when a piece is decrypted.
  wrong[0] ^= 1;
  Config cfg = DownloadConfig(wrong);
  cfg.PlaintextPath = dir / "dl/f.bin";
  auto t = *downloader->AddTorrent(AsString(st->InfoBytes), torrentclient::StorageChoice(*New(cfg)));
  t->DownloadAll();
  t->AddPeers({SeederAddress()});
  EXPECT_FALSE(AwaitComplete(*t, SeederAddress(), 15s));
  ASSERT_TRUE(t->Failure().has_value());
  EXPECT_NE(t->Failure()->Text().find("authentication failed (wrong key or corrupt)"), std::string::npos)
      << t->Failure()->Text();
  EXPECT_FALSE(t->Complete().HasFired());
}

}  // namespace
}  // namespace brindlemo::cryptostorage
