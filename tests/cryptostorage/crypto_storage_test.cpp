/*
 * Exercises a torrent storage that keeps plaintext on disk while peers send and receive sealed
 * BRE2 pieces. The usual path starts in MakeSeed, which builds a torrent from a file and opens a
 * seeding storage; PieceVia takes sealed pieces from it, Deliver feeds them to a second storage,
 * and MarkComplete there has them checked and decrypted. The fixture must run MakeSeed before
 * DownloadConfig, which copies the seed's key. Small fakes stand in for the completion record and
 * wrap the plaintext store to count reads or to hold a read or write at a chosen moment. Tests
 * that depend on the generation cache's size set its environment variable before opening their
 * storage.
 */
#include "cryptostorage/crypto_storage.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "cryptostorage/dir_store.h"
#include "cryptostorage/file_store.h"
#include "cryptostorage/scan_directory.h"
#include "cryptostorage/seed_torrent.h"
#include "cryptostorage/spill_file.h"
#include "cryptostorage/temp_dir.h"
#include "e2ee/bre2.h"
#include "utils/sync.h"

namespace brindlemo::cryptostorage {
namespace {

using testing::Filler;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using torrentclient::TorrentGeometry;

// An in-memory completion store that counts how often each piece was set complete.
class FakeCompletion : public PieceCompletionStore {
 public:
  // A piece with no entry yields a default Completion. One that was set, even to false, yields its
  // value with the second member true, which keeps "recorded incomplete" apart from "not
  // recorded".
  Result<Completion> Get(const InfoHash& ih, int piece) override {
    std::lock_guard lock(mu_);
    auto it = state_.find({ih.Hex(), piece});
    if (it == state_.end()) return Completion{};
    return Completion{it->second, true};
  }
  // Each call with true is counted, repeats included, so a piece recorded twice shows up as 2. The
  // count is kept by piece number alone, without the info hash, so one instance can count for just
  // one torrent.
  Status Set(const InfoHash& ih, int piece, bool complete) override {
    std::lock_guard lock(mu_);
    state_[{ih.Hex(), piece}] = complete;
    if (complete) ++completions_[piece];
    return Ok();
  }
  // Answers n times false whatever Set stored. A test that wants the real record has to ask
  // IsComplete.
  Result<std::vector<bool>> CompletePieces(const InfoHash&, int n) override { return std::vector<bool>(n); }
  Status Forget(const InfoHash&) override { return Ok(); }
  Status Close() override { return Ok(); }

  // False both for a piece with no entry and for one set back to false, as happens when changed
  // plaintext is found.
  bool IsComplete(const InfoHash& ih, int piece) {
    std::lock_guard lock(mu_);
    auto it = state_.find({ih.Hex(), piece});
    return it != state_.end() && it->second;
  }
  // The lookup inserts a zero for a piece that was not completed, so this writes to the map and
  // needs the lock like the rest.
  int TimesCompleted(int piece) {
    std::lock_guard lock(mu_);
    return completions_[piece];
  }

 private:
  // Guards both maps, because the storage may call Set from a thread other than the test's, such
  // as the engine thread in PieceWrittenWhileClosingIsStillRecorded.
  std::mutex mu_;
  std::map<std::pair<std::string, int>, bool> state_;
  std::map<int, int> completions_;
};

// Counts plaintext reads, to see what the generation cache saves.
class CountingStore : public PlaintextStore {
 public:
  explicit CountingStore(std::shared_ptr<PlaintextStore> inner) : inner_(std::move(inner)) {}
  // Atomic because several reader threads can reach ReadAt at once.
  std::atomic<int> reads{0};
  Status Close() override { return inner_->Close(); }
  // Counts before forwarding, so a failed read counts too. Making one piece costs one read here,
  // which lets tests take the counter as the number of pieces generated.
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t off) override {
    ++reads;
    return inner_->ReadAt(buf, off);
  }
  Result<std::size_t> WriteAt(ByteView data, std::int64_t off) override { return inner_->WriteAt(data, off); }

 private:
  std::shared_ptr<PlaintextStore> inner_;
};

// Describes a single-file torrent, as `files` stays empty. The total length is that of the sealed
// stream: 1000 plaintext bytes in chunks of 72 make 14 pieces, so it is 1000 + 14 * 528 = 8392 and
// not 1000.
TorrentGeometry GeometryOf(const SeedTorrent& st, std::int64_t piece_length) {
  TorrentGeometry g;
  g.info_hash = InfoHash::FromBytes(std::string_view(reinterpret_cast<const char*>(st.InfoHash.data()), 20));
  g.name = st.Name;
  g.piece_length = static_cast<int>(piece_length);
  g.num_pieces = static_cast<int>(st.NumPieces);
  g.total_length = st.CipherLen;
  return g;
}

// Gives the 20-byte hashes back to back, piece i at offset i * 20. The result is dereferenced
// unchecked, so the seed must have been built successfully first.
Bytes HashesOf(const SeedTorrent& st) { return *PieceHashesFromMetainfo(st.InfoBytes); }

std::array<std::uint8_t, 20> Sha1(ByteView b) {
  std::array<std::uint8_t, 20> md;
  SHA1(b.data(), b.size(), md.data());
  return md;
}

// Gathers a whole piece through WriteTo, appending however many spans the callback is handed. A
// failure is noted in the test but whatever arrived is still returned, so a caller's comparison
// may fail as well.
Bytes PieceVia(CryptoTorrent& t, int piece) {
  Bytes out;
  auto st = t.WriteTo(piece, [&](std::span<const char> data) {
    out.insert(out.end(), data.begin(), data.end());
    return Ok();
  });
  EXPECT_TRUE(st.ok()) << st.error().Text();
  return out;
}

// A piece read block by block, as peers ask for it, until a read comes
// back empty.
Bytes BlocksVia(CryptoTorrent& t, int piece, std::size_t block = 256) {
  Bytes out;
  // The offset moves by the full block even after a short read. A 600-byte piece in blocks of 256
  // gives 256, 256 and 88 bytes, then 0 at offset 768, which ends the loop.
  for (std::int64_t off = 0;; off += static_cast<std::int64_t>(block)) {
    std::vector<char> buf(block);
    auto r = t.ReadAt(piece, off, buf);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    // EXPECT_TRUE does not leave the function, so a failed read must break here too, or the loop
    // would go on asking.
    if (!r.ok() || *r == 0) break;
    // Just the bytes reported as read are kept; the rest of the buffer is filler from its
    // construction.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  return out;
}

// Feeds a piece to a downloading torrent in blocks, as the engine does.
void Deliver(CryptoTorrent& t, int piece, const Bytes& data, std::size_t block = 200) {
  for (std::size_t off = 0; off < data.size(); off += block) {
    // The last block is cut to what is left: 600 bytes go as three blocks of 200, while a piece of
    // 592 goes as 200, 200 and 192.
    std::size_t n = std::min(block, data.size() - off);
    // A failed assertion returns from this helper alone. The calling test carries on and will most
    // likely fail at its MarkComplete.
    ASSERT_TRUE(t.WriteAt(piece, off, std::span(reinterpret_cast<const char*>(data.data()) + off, n)).ok());
  }
}

// Each piece carries 528 bytes besides plaintext, the 512-byte slot area and a 16-byte tag, so 600
// - 528 = 72 remain. Plaintext byte x therefore belongs to piece x / 72, which is how the tests
// below pick the byte to damage.
constexpr std::int64_t kPiece = 600;  // chunk 72: many pieces from small files

// Holds a seeding side and what a downloading side learns from it. The two completion stores are
// separate, so a piece the seeder records is not mistaken for one the download finished.
class CryptoStorageTest : public ::testing::Test {
 protected:
  // Cleared before and after each test, so that neither the caller's environment nor an earlier
  // test's setting changes the cache size.
  void SetUp() override { ::unsetenv("BRINDLEMO_GEN_CACHE_BYTES"); }
  void TearDown() override { ::unsetenv("BRINDLEMO_GEN_CACHE_BYTES"); }

  // Seeds `data` from a file; the seeding torrent serves its pieces. As a
  // new share does, it is given the tags of the pieces just sealed.
  void MakeSeed(const Bytes& data, bool with_tags = true) {
    // Kept so that tests can compare a finished download with it, or write back an altered copy.
    plain = data;
    WriteFile(tmp / "src.bin", data);
    auto built = BuildSeedTorrentWithKey(tmp / "src.bin", "src.bin", "", kPiece, nullptr, std::nullopt);
    ASSERT_TRUE(built.ok()) << built.error().Text();
    seed = *built;
    geometry = GeometryOf(seed, kPiece);
    // With the nonce and the piece 0 slot given, the seeder can rebuild each piece from the file,
    // piece 0 included, and the hash list lets it check the result before sending.
    Config cfg{.Key = seed.Key, .PlaintextPath = tmp / "src.bin", .PieceCompletion = seed_completion,
               .BaseNonce = seed.BaseNonce, .Piece0Slot = seed.Piece0Slot, .ReadOnlyPlaintext = true,
               .PieceHashes = HashesOf(seed)};
    // Without the tags, the first time a piece is made it can be checked by its hash alone.
    if (with_tags) cfg.PieceTags = seed.PieceTags;
    // A test may call MakeSeed again, as the loops do; the new storage and torrent then replace
    // the earlier ones.
    seeder_storage = *New(cfg);
    seeder = *seeder_storage->OpenCryptoTorrent(geometry);
  }

  // Leaves out nonce, slot and hashes, so the download has to learn the first two from piece 0 and
  // reports them through the callback. Tests that resume, or that know the nonce from the start,
  // fill those fields in themselves.
  Config DownloadConfig(const std::string& path) {
    return Config{.Key = seed.Key, .PlaintextPath = path, .PieceCompletion = completion,
                  .OnSecretsLearned = [this](const Bytes& n, const Bytes& s) {
                    ++secrets_calls;
                    learned_nonce = n;
                    learned_slot = s;
                  }};
  }

  // Declared first and so destroyed last: the storages below are released before their directory
  // goes.
  TempDir tmp;
  Bytes plain;
  SeedTorrent seed;
  TorrentGeometry geometry;
  std::shared_ptr<FakeCompletion> seed_completion = std::make_shared<FakeCompletion>();
  std::shared_ptr<FakeCompletion> completion = std::make_shared<FakeCompletion>();
  std::shared_ptr<CryptoStorage> seeder_storage;
  std::shared_ptr<CryptoTorrent> seeder;
  int secrets_calls = 0;
  Bytes learned_nonce, learned_slot;
};

TEST_F(CryptoStorageTest, NewValidatesConfig) {
  auto store = std::make_shared<FakeCompletion>();
  struct Case {
    const char* label;
    Config cfg;
    const char* want;
  } cases[] = {
      {"short key", {.Key = Bytes(31), .PlaintextPath = "x", .PieceCompletion = store},
       "cryptostorage: key must be 32 bytes, got 31"},
      {"no plaintext", {.Key = Bytes(32), .PieceCompletion = store}, "cryptostorage: PlaintextPath or Plaintext required"},
      {"no completion", {.Key = Bytes(32), .PlaintextPath = "x"}, "cryptostorage: PieceCompletion required"},
      {"empty nonce", {.Key = Bytes(32), .PlaintextPath = "x", .PieceCompletion = store, .BaseNonce = Bytes()},
       "cryptostorage: BaseNonce must be 12 bytes, got 0"},
      {"short slot", {.Key = Bytes(32), .PlaintextPath = "x", .PieceCompletion = store, .Piece0Slot = Bytes(511)},
       "cryptostorage: Piece0Slot must be 512 bytes, got 511"},
      {"odd tags", {.Key = Bytes(32), .PlaintextPath = "x", .PieceCompletion = store, .PieceTags = Bytes(15)},
       "cryptostorage: PieceTags must be a multiple of 16 bytes, got 15"},
  };
  // Each case breaks one rule and leaves the other fields valid, so the message can come from that
  // rule alone. Note that a nonce given as empty bytes is refused, while a nonce left unset is
  // accepted and means it is not known yet.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = New(c.cfg);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST_F(CryptoStorageTest, OpenTorrentErrors) {
  MakeSeed(Filler(1000, 1));
  auto storage = *New(DownloadConfig(tmp / "dl.bin"));
  // Two named files make this a multi-file torrent. Folders are carried as one packed stream
  // instead, as FolderEndToEnd does, so the storage itself has to handle single-file geometry
  // alone.
  TorrentGeometry multi = geometry;
  multi.files = {{{"a"}, 1}, {{"b"}, 2}};
  EXPECT_EQ(storage->OpenTorrent(multi).error().Text(),
            "cryptostorage: only single-file (contents-only E2EE) torrents are supported, got 2 files");
  TorrentGeometry small = geometry;
  // At exactly 528 bytes the overhead fills the piece and no plaintext byte fits, so the smallest
  // usable piece length is 529.
  small.piece_length = 528;
  EXPECT_EQ(storage->OpenTorrent(small).error().Text(), "e2ee: pieceLength 528 too small for BRE2 (need > 528)");

  // A hostile torrent's short last piece is refused before any piece arrives.
  TorrentGeometry short_last = geometry;
  // The last piece gets what the others leave: with 14 pieces the total is 13 * 600 + 15 = 7815,
  // so piece 13 would have 15 bytes, too few for its overhead.
  short_last.total_length = static_cast<std::int64_t>(geometry.num_pieces - 1) * kPiece + 15;
  EXPECT_EQ(storage->OpenTorrent(short_last).error().Text(),
            fmt::format("cryptostorage: last piece {} is 15 bytes, shorter than the 528 every BRE2 piece carries",
                        geometry.num_pieces - 1));
  TorrentGeometry tiny_zero = geometry;
  // When there is one piece, it is both first and last, and the same length check has to cover it.
  tiny_zero.num_pieces = 1;
  tiny_zero.total_length = 100;
  EXPECT_EQ(storage->OpenTorrent(tiny_zero).error().Text(),
            "cryptostorage: last piece 0 is 100 bytes, shorter than the 528 every BRE2 piece carries");

  // An uploader's missing source is never created.
  Config cfg = DownloadConfig(tmp / "gone.bin");
  cfg.ReadOnlyPlaintext = true;
  auto missing = (*New(cfg))->OpenTorrent(geometry);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Text().starts_with("cryptostorage: opening plaintext file: "));
  // The error keeps its "not exist" kind beneath the added text, so callers can tell a missing
  // source from other failures without reading the message.
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(std::filesystem::exists(tmp / "gone.bin"));

  // With both a path and a store, the store is used.
  auto mem = std::make_shared<CountingStore>(*openFileStore(tmp / "other.bin"));
  Config both = DownloadConfig(tmp / "not-this.bin");
  both.Plaintext = mem;
  ASSERT_TRUE((*New(both))->OpenTorrent(geometry).ok());
  EXPECT_FALSE(std::filesystem::exists(tmp / "not-this.bin"));
}

TEST_F(CryptoStorageTest, SeedServesPiecesMatchingTheirHashes) {
  // Without the cache each piece is made in the buffer of the one before.
  for (const char* cache : {"", "0"}) {
    SCOPED_TRACE(cache);
    ::setenv("BRINDLEMO_GEN_CACHE_BYTES", cache, 1);
    MakeSeed(Filler(72 * 9 + 30, 2));
    // 678 plaintext bytes make ten pieces, nine of 600 bytes and a last one of 30 + 528 = 558, so
    // the loop covers a short piece as well.
    Bytes hashes = HashesOf(seed);
    for (int i = 0; i < geometry.num_pieces; ++i) {
      SCOPED_TRACE(i);
      Bytes piece = PieceVia(*seeder, i);
      EXPECT_EQ(static_cast<int>(piece.size()), geometry.PieceSize(i));
      auto md = Sha1(piece);
      EXPECT_TRUE(std::equal(md.begin(), md.end(), hashes.begin() + i * 20));
      // Block reads give the same bytes, short only at the piece's end.
      EXPECT_EQ(BlocksVia(*seeder, i), piece);
    }
    Bytes piece0 = PieceVia(*seeder, 0);
    // The slot is the first 512 bytes of piece 0, so the stream must begin with exactly what the
    // seed recorded.
    EXPECT_TRUE(std::equal(seed.Piece0Slot.begin(), seed.Piece0Slot.end(), piece0.begin()));
    // A seeded piece is recorded complete without decrypting anything.
    EXPECT_TRUE(seeder->MarkComplete(3).ok());
    EXPECT_TRUE(seed_completion->IsComplete(geometry.info_hash, 3));
  }
}

TEST_F(CryptoStorageTest, ChangedPlaintextIsReportedMissingNotSent) {
  // A piece is checked by its hash, or by the tag of a good copy (given
  // with the seed, or learned when the piece was first made): either way a
  // changed piece is never sent.
  struct Case {
    const char* label;
    bool tags_given;
    bool served_before;
  } cases[] = {{"by hash", false, false}, {"by learned tag", false, true}, {"by given tag", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::setenv("BRINDLEMO_GEN_CACHE_BYTES", "0", 1);
    // The cache is off in all three cases, so the read after the edit has to make the piece anew.
    // A cached copy would be served unchanged and hide the edit.
    MakeSeed(Filler(72 * 5, 3), c.tags_given);
    std::vector<char> buf(100);
    if (c.served_before) {
      // Made while the file is still unaltered, so the tag learned here is that of a good copy.
      ASSERT_TRUE(seeder->ReadAt(2, 0, buf).ok());
    }
    // Recorded complete first, so that the check further down shows the failed read taking the
    // record back.
    ASSERT_TRUE(seeder->MarkComplete(2).ok());
    // Someone edits the shared file after the torrent was built.
    Bytes changed = plain;
    // Byte 149 lies in piece 2, whose plaintext runs from 144 to 215. Its neighbours keep their
    // bytes, and piece 1 must go on being served.
    changed[2 * 72 + 5] ^= 1;
    WriteFile(tmp / "src.bin", changed);
    auto r = seeder->ReadAt(2, 0, buf);
    ASSERT_FALSE(r.ok());
    // The typed error carries the piece number, so a caller can act on the piece without parsing
    // the text.
    ASSERT_NE(r.error().As<PieceChanged>(), nullptr);
    EXPECT_EQ(r.error().As<PieceChanged>()->piece, 2);
    EXPECT_EQ(r.error().Text(), "cryptostorage: regenerated piece 2 does not match its hash (the plaintext changed)");
    EXPECT_FALSE(seed_completion->IsComplete(geometry.info_hash, 2));
    EXPECT_TRUE(seeder->ReadAt(1, 0, buf).ok());  // untouched pieces still serve
  }
}

TEST_F(CryptoStorageTest, DownloadedPieceChangedOnDiskIsNotSent) {
  // No hash list: the download checks against the pieces it verified itself.
  ::setenv("BRINDLEMO_GEN_CACHE_BYTES", "0", 1);
  MakeSeed(Filler(72 * 4, 13));
  Config cfg = DownloadConfig(tmp / "dl.bin");
  // The nonce alone is enough to seal piece 1 again, but with neither hash nor tag there is
  // nothing to check the result against, so the read below is refused.
  cfg.BaseNonce = seed.BaseNonce;
  auto dl = *(*New(cfg))->OpenCryptoTorrent(geometry);
  std::vector<char> buf(16);
  EXPECT_EQ(dl->ReadAt(1, 0, buf).error().Text(), "cryptostorage: cannot regenerate piece 1, its hash is unknown");
  Deliver(*dl, 1, PieceVia(*seeder, 1));
  ASSERT_TRUE(dl->MarkComplete(1).ok());
  // Completing the piece supplied the missing check, and the copy made from the download's own
  // file equals the seeder's byte for byte.
  EXPECT_EQ(PieceVia(*dl, 1), PieceVia(*seeder, 1));
  Bytes on_disk = ReadFile(tmp / "dl.bin");
  // Byte 75 is the fourth plaintext byte of piece 1, which covers 72 to 143.
  on_disk[72 + 3] ^= 0x10;
  WriteFile(tmp / "dl.bin", on_disk);
  auto r = dl->ReadAt(1, 0, buf);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().As<PieceChanged>(), nullptr);
  EXPECT_FALSE(completion->IsComplete(geometry.info_hash, 1));
}

TEST_F(CryptoStorageTest, DownloadWithPieceZeroLast) {
  // 871 bytes make 13 pieces, the last with 7 bytes of plaintext.
  MakeSeed(Filler(72 * 12 + 7, 4));
  auto storage = *New(DownloadConfig(tmp / "out/dl.bin"));
  auto dl = *storage->OpenCryptoTorrent(geometry);
  const int n = geometry.num_pieces;
  std::vector<int> order;
  for (int i = n - 1; i >= 0; --i) order.push_back(i);  // piece 0 arrives last
  std::string spill_path;
  for (int i : order) {
    // Decrypting needs the base nonce, which this download gets from piece 0. Until then
    // MarkComplete can do no more than keep the sealed piece aside, and it still succeeds.
    Deliver(*dl, i, PieceVia(*seeder, i));
    ASSERT_TRUE(dl->MarkComplete(i).ok());
    if (i != 0) {
      // Held back: reported complete, not yet recorded, kept in the spill file.
      auto c = dl->Completion(i);
      ASSERT_TRUE(c.ok());
      EXPECT_TRUE(c->complete && c->known);
      EXPECT_FALSE(completion->IsComplete(geometry.info_hash, i));
      // ... and not yet written: the engine must not count it, nor may the
      // download be flushed as whole.
      EXPECT_TRUE(dl->Held(i));
      // Sync has to fail while pieces are held, since their plaintext is not in the file yet.
      EXPECT_FALSE(dl->Sync().ok());
      spill_path = dl->SpillPath();
      ASSERT_FALSE(spill_path.empty());
      EXPECT_TRUE(std::filesystem::path(spill_path).filename().string().starts_with("br-pending-"));
      struct stat st;
      ASSERT_EQ(::stat(spill_path.c_str(), &st), 0);
      // The spill file is readable and writable by its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // Other peers read a held piece block by block; the engine may re-read
      // it whole, and may mark it complete again.
      EXPECT_EQ(BlocksVia(*dl, i, 100), PieceVia(*seeder, i));
      // The second piece to arrive, number 11. Marking it twice must not record it twice, which
      // the TimesCompleted check at the end would show as 2.
      if (i == n - 2) {
        EXPECT_EQ(PieceVia(*dl, i), PieceVia(*seeder, i));
        ASSERT_TRUE(dl->MarkComplete(i).ok());
      }
    }
  }
  // Piece 0 releases the whole backlog inside its own MarkComplete, and the secrets are announced
  // once, not once for each held piece.
  EXPECT_EQ(secrets_calls, 1);
  EXPECT_EQ(learned_nonce, seed.BaseNonce);
  EXPECT_EQ(learned_slot, seed.Piece0Slot);
  EXPECT_EQ(storage->BaseNonce(), seed.BaseNonce);
  EXPECT_EQ(storage->Piece0Slot(), seed.Piece0Slot);
  // Once the held pieces are decrypted and written, the spill file has no more use and must be
  // gone from the disk, with no piece still counted as pending.
  EXPECT_FALSE(dl->HasSpillFile());
  EXPECT_FALSE(std::filesystem::exists(spill_path));
  EXPECT_EQ(dl->PendingCount(), 0u);
  for (int i = 0; i < n; ++i) EXPECT_FALSE(dl->Held(i)) << i;
  EXPECT_TRUE(dl->Sync().ok());
  for (int i = 0; i < n; ++i) EXPECT_EQ(completion->TimesCompleted(i), 1) << i;
  // Closed before the file is compared, so that everything the storage had to write is on disk.
  ASSERT_TRUE(storage->Close().ok());
  EXPECT_EQ(ReadFile(tmp / "out/dl.bin"), plain);
}

TEST_F(CryptoStorageTest, DownloadWithKnownNonceNeverSpills) {
  MakeSeed(Filler(72 * 6, 5));
  Config cfg = DownloadConfig(tmp / "dl.bin");
  // With the nonce known from the start, each piece can be decrypted as it completes, even though
  // piece 0 again comes last.
  cfg.BaseNonce = seed.BaseNonce;
  auto dl = *(*New(cfg))->OpenCryptoTorrent(geometry);
  for (int i = geometry.num_pieces - 1; i >= 0; --i) {
    Deliver(*dl, i, PieceVia(*seeder, i));
    ASSERT_TRUE(dl->MarkComplete(i).ok());
    EXPECT_FALSE(dl->HasSpillFile());
    // Written, not yet flushed: a record on the disk now could outlive
    // the plaintext in a power cut.
    EXPECT_FALSE(completion->IsComplete(geometry.info_hash, i));
  }
  // Closing flushes what was written, then records it.
  ASSERT_TRUE(dl->Close().ok());
  for (int i = 0; i < geometry.num_pieces; ++i) EXPECT_TRUE(completion->IsComplete(geometry.info_hash, i)) << i;
  EXPECT_EQ(ReadFile(tmp / "dl.bin"), plain);
}

// Holds each plaintext write, once done, until released.
class GatedWrites : public CountingStore {
 public:
  using CountingStore::CountingStore;
  // `written` tells the test that the plaintext is in the store; `open` lets the blocked
  // MarkComplete go on.
  brindlemo::Notification written, open;
  Result<std::size_t> WriteAt(ByteView data, std::int64_t off) override {
    // The write comes before the signal, so whoever waits on `written` acts in the gap between a
    // piece being written and being recorded.
    auto r = CountingStore::WriteAt(data, off);
    written.Fire();
    // Bounded, so a test that fails before firing `open` cannot leave the writing thread stuck.
    open.WaitFor(std::chrono::seconds(5));
    return r;
  }
};

TEST_F(CryptoStorageTest, PieceWrittenWhileClosingIsStillRecorded) {
  MakeSeed(Filler(72 * 6, 14));
  auto gated = std::make_shared<GatedWrites>(*openFileStore(tmp / "dl.bin"));
  // The path can be empty because a store is set on the next line, and one of the two is enough.
  Config cfg = DownloadConfig("");
  cfg.Plaintext = gated;
  cfg.BaseNonce = seed.BaseNonce;
  auto dl = *(*New(cfg))->OpenCryptoTorrent(geometry);
  Deliver(*dl, 3, PieceVia(*seeder, 3));
  // Starts as an error, so the check below passes only if the thread really stored MarkComplete's
  // result. It is read after the join, which orders the two threads' access.
  Status marked = Error("not run");
  std::thread engine([&] { marked = dl->MarkComplete(3); });
  // Waits until the engine thread has written piece 3 and is held in the store. Closing any
  // earlier would not meet the case this test is for.
  ASSERT_TRUE(gated->written.WaitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(dl->Close().ok());  // the share stops just as piece 3 is written
  // Released only after Close returned, so Close must not wait for the write in progress, and
  // MarkComplete has to see to the recording itself.
  gated->open.Fire();
  engine.join();
  EXPECT_TRUE(marked.ok()) << marked.error().Text();
  EXPECT_TRUE(completion->IsComplete(geometry.info_hash, 3));
  const Bytes on_disk = ReadFile(tmp / "dl.bin");
  // Piece 3 covers bytes 216 to 287, so writing it alone makes the file 288 bytes long. The bytes
  // before it belong to pieces that did not come, and are not compared.
  ASSERT_EQ(on_disk.size(), 4u * 72);
  EXPECT_TRUE(std::equal(on_disk.begin() + 3 * 72, on_disk.end(), plain.begin() + 3 * 72));
}

TEST_F(CryptoStorageTest, SpillFileRemovedOnClose) {
  MakeSeed(Filler(72 * 4, 6));
  auto dl = *(*New(DownloadConfig(tmp / "dl.bin")))->OpenCryptoTorrent(geometry);
  // Piece 0 does not arrive in this test, so piece 2 stays sealed in the spill file until the
  // close.
  Deliver(*dl, 2, PieceVia(*seeder, 2));
  ASSERT_TRUE(dl->MarkComplete(2).ok());
  std::string path = dl->SpillPath();
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(dl->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The held piece goes with its spill file. Recording it would claim plaintext that was not
  // written, so it has to be downloaded again.
  EXPECT_FALSE(completion->IsComplete(geometry.info_hash, 2));
}

TEST_F(CryptoStorageTest, StaleSpillFilesAreRemovedLiveOnesKept) {
  const std::string spill_dir = tmp / "spill";
  std::filesystem::create_directories(spill_dir);
  // What a process killed before piece 0 leaves behind.
  WriteFile(spill_dir + "/br-pending-dead01.bin", Filler(1000, 1));
  WriteFile(spill_dir + "/other.bin", Filler(10, 2));
  // Has the same kind of name as the dead file, in the same directory, but is still open, so the
  // cleanup must tell them apart by more than the name.
  auto live = SpillFile::Create(spill_dir);
  ASSERT_TRUE(live.ok()) << live.error().Text();
  ASSERT_TRUE((*live)->WriteAt(Filler(100, 3), 0).ok());

  // The return value is the number of files removed: the dead spill file, but neither the live one
  // nor the file with another name.
  EXPECT_EQ(RemoveStaleSpillFiles(spill_dir), 1);
  EXPECT_FALSE(std::filesystem::exists(spill_dir + "/br-pending-dead01.bin"));
  EXPECT_TRUE(std::filesystem::exists(spill_dir + "/other.bin"));
  // Checked apart from the read below, because on POSIX an open file can still be read after its
  // name was removed.
  ASSERT_TRUE(std::filesystem::exists((*live)->Path()));
  Bytes back(100);
  ASSERT_TRUE((*live)->ReadInto(back, 0).ok());
  EXPECT_EQ(back, Filler(100, 3));
}

TEST_F(CryptoStorageTest, BadPieceZeroAndWrongKey) {
  MakeSeed(Filler(72 * 4, 7));
  {
    SCOPED_TRACE("bad magic");
    auto dl = *(*New(DownloadConfig(tmp / "a.bin")))->OpenCryptoTorrent(geometry);
    Bytes p0 = PieceVia(*seeder, 0);
    // Byte 0 belongs to the magic, so the piece is refused before anything in it is taken as a
    // nonce or a slot.
    p0[0] = 'X';
    Deliver(*dl, 0, p0);
    auto st = dl->MarkComplete(0);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "e2ee: bad magic (not a BRE2 piece 0)");
    EXPECT_EQ(secrets_calls, 0);
    EXPECT_FALSE(completion->IsComplete(geometry.info_hash, 0));
  }
  {
    SCOPED_TRACE("wrong key, piece 0 last");
    Config cfg = DownloadConfig(tmp / "b.bin");
    // A wrong key goes unnoticed while piece 2 is merely held. It shows when piece 0 brings the
    // nonce and its own chunk fails to authenticate.
    cfg.Key = Bytes(32, 0x42);
    auto dl = *(*New(cfg))->OpenCryptoTorrent(geometry);
    Deliver(*dl, 2, PieceVia(*seeder, 2));
    ASSERT_TRUE(dl->MarkComplete(2).ok());
    Deliver(*dl, 0, PieceVia(*seeder, 0));
    auto st = dl->MarkComplete(0);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "e2ee: BRE2 chunk 0 authentication failed (wrong key or corrupt)");
    for (int i = 0; i < geometry.num_pieces; ++i) EXPECT_FALSE(completion->IsComplete(geometry.info_hash, i));
    // Piece 2 is still pending: the failed piece 0 neither decrypted nor dropped it.
    EXPECT_EQ(dl->PendingCount(), 1u);
  }
  {
    SCOPED_TRACE("damaged tag");
    Config cfg = DownloadConfig(tmp / "c.bin");
    // Knowing the nonce makes MarkComplete authenticate piece 1 at once instead of holding it.
    cfg.BaseNonce = seed.BaseNonce;
    auto dl = *(*New(cfg))->OpenCryptoTorrent(geometry);
    Bytes p1 = PieceVia(*seeder, 1);
    // The last byte of a piece is part of its 16-byte tag, so the ciphertext itself is intact and
    // the tag check alone must catch this.
    p1.back() ^= 1;
    Deliver(*dl, 1, p1);
    auto st = dl->MarkComplete(1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "e2ee: BRE2 chunk 1 authentication failed (wrong key or corrupt)");
    // The buffer stays: the right bytes can still complete it.
    Deliver(*dl, 1, PieceVia(*seeder, 1));
    EXPECT_TRUE(dl->MarkComplete(1).ok());
  }
}

TEST_F(CryptoStorageTest, PiecesShorterThanPrefixAndTagAreRefused) {
  // A storage made past the opening checks still reads no byte outside a
  // piece a peer sent: piece 0 holding less than the header slot, a last
  // piece holding less than a tag.
  MakeSeed(Filler(72 * 4, 3));
  TorrentGeometry g = geometry;
  g.num_pieces = 2;
  // Two pieces, the second with 610 - 600 = 10 bytes, less than one tag.
  g.total_length = kPiece + 10;
  for (const auto& [piece, len] : {std::pair{0, 100}, std::pair{1, 10}}) {
    SCOPED_TRACE(piece);
    TorrentGeometry one = g;
    // For piece 0 the torrent shrinks to a single piece of 100 bytes; otherwise piece 0 would have
    // the full 600.
    if (piece == 0) {
      one.num_pieces = 1;
      one.total_length = len;
    }
    // Built directly, because OpenTorrent refuses such geometry. The nonce is left out for piece 0
    // alone: piece 1 needs it, or it would be held back instead of being checked.
    auto dl = std::make_shared<CryptoTorrent>(CryptoTorrent::Params{
        .gcm = *e2ee::newGCM(seed.Key), .geometry = one, .chunkSize = kPiece - e2ee::kOverhead,
        .pieceComp = completion, .log = utils::Log(), .pt = *openFileStore(tmp / "short.bin"),
        .baseNonce = piece == 0 ? std::nullopt : std::optional<Bytes>(seed.BaseNonce),
        .onSecrets = [this](const Bytes&, const Bytes&) { ++secrets_calls; }, .genCacheCap = 0});
    // Piece 0 starts like a real one, magic and base nonce included.
    Bytes sent = PieceVia(*seeder, piece);
    sent.resize(static_cast<std::size_t>(len));
    Deliver(*dl, piece, sent);
    auto st = dl->MarkComplete(piece);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), fmt::format("cryptostorage: piece {} is {} bytes, shorter than the 528 every BRE2 "
                                             "piece carries",
                                             piece, len));
    // A piece 0 that is too short must not announce the nonce it seems to carry.
    EXPECT_EQ(secrets_calls, 0);
    EXPECT_FALSE(completion->IsComplete(one.info_hash, piece));
  }
}

TEST_F(CryptoStorageTest, WriteAndReadBounds) {
  MakeSeed(Filler(72 * 3, 8));
  auto dl = *(*New(DownloadConfig(tmp / "dl.bin")))->OpenCryptoTorrent(geometry);
  std::vector<char> data(100, 'x');
  // Offsets in piece 1 run from 0 to 599, so a write starting at 600 is already out of range.
  auto bad = dl->WriteAt(1, kPiece, data);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "cryptostorage: WriteAt piece 1 offset 600 out of range (len 600)");
  // Starts inside the piece but runs 90 bytes past its end. It is accepted, and the read below
  // finds just the 10 bytes from 590 to 599.
  ASSERT_TRUE(dl->WriteAt(1, kPiece - 10, data).ok());
  std::vector<char> out(100);
  EXPECT_EQ(*dl->ReadAt(1, kPiece - 10, out), 10u);
  // Reading at the end, or beyond it as on the next line, gives zero bytes and no error. BlocksVia
  // relies on this to stop.
  EXPECT_EQ(*dl->ReadAt(1, kPiece, out), 0u);
  EXPECT_EQ(*seeder->ReadAt(1, kPiece + 5, out), 0u);
  // Without the nonce nothing can be generated.
  EXPECT_EQ(dl->ReadAt(2, 0, out).error().Text(), "cryptostorage: cannot regenerate piece 2, base nonce unknown");

  // A piece still arriving reads as zeros where nothing came yet, also in a
  // buffer that held another piece before.
  Deliver(*dl, 2, PieceVia(*seeder, 2));
  ASSERT_TRUE(dl->MarkComplete(2).ok());  // spilled: its buffer is free again
  ASSERT_TRUE(dl->WriteAt(0, kPiece - 10, data).ok());
  // From the end of the 512-byte slot to the 10 bytes just written: 590 - 512 = 78 bytes that
  // nobody has sent yet. Bytes left over from piece 2 would show up here.
  std::vector<char> sealed_part(kPiece - 10 - e2ee::kSlotSize);  // behind the (zero) prefix
  ASSERT_EQ(*dl->ReadAt(0, e2ee::kSlotSize, sealed_part), sealed_part.size());
  EXPECT_EQ(sealed_part, std::vector<char>(sealed_part.size(), 0));
}

TEST_F(CryptoStorageTest, GenerationCache) {
  // Unset, negative or non-numeric values give the default of 48 MiB, while 0 is a valid value
  // that turns the cache off. The last case stays in the environment and sets the size for the
  // rest of the test.
  struct EnvCase {
    const char* value;
    std::int64_t want;
  } env[] = {{nullptr, 48 << 20}, {"0", 0}, {"-1", 48 << 20}, {"text", 48 << 20}, {"1440", 1440}};
  for (const auto& c : env) {
    if (c.value) {
      ::setenv("BRINDLEMO_GEN_CACHE_BYTES", c.value, 1);
    } else {
      ::unsetenv("BRINDLEMO_GEN_CACHE_BYTES");
    }
    EXPECT_EQ(genCacheCapBytes(), c.want) << (c.value ? c.value : "unset");
  }
  // 2.4 pieces of room: after pieces 1, 2, 3 only 2 and 3 remain.
  MakeSeed(Filler(72 * 6, 9));
  // The counter wraps this storage's own store, so the fixture's seeder can read the same file
  // without disturbing the counts.
  auto counting = std::make_shared<CountingStore>(*openFileStore(tmp / "src.bin"));
  Config cfg{.Key = seed.Key, .Plaintext = counting, .PieceCompletion = seed_completion, .BaseNonce = seed.BaseNonce,
             .Piece0Slot = seed.Piece0Slot, .PieceHashes = HashesOf(seed)};
  auto t = *(*New(cfg))->OpenCryptoTorrent(geometry);
  std::vector<char> buf(10);
  // Three pieces would take 1800 bytes, more than the 1440 allowed, so adding piece 3 pushes out
  // piece 1, the oldest.
  for (int i : {1, 2, 3}) ASSERT_TRUE(t->ReadAt(i, 0, buf).ok());
  EXPECT_EQ(t->CachedPieces(), 2u);
  EXPECT_EQ(t->CachedBytes(), 2 * kPiece);
  EXPECT_EQ(counting->reads, 3);
  for (int i : {2, 3}) ASSERT_TRUE(t->ReadAt(i, 5, buf).ok());
  EXPECT_EQ(counting->reads, 3);  // served from the cache
  ASSERT_TRUE(t->ReadAt(1, 0, buf).ok());
  EXPECT_EQ(counting->reads, 4);  // piece 1 was dropped

  // Decrypting a piece drops its cached generated copy.
  ASSERT_TRUE(t->WriteAt(3, 0, std::span(reinterpret_cast<const char*>(PieceVia(*seeder, 3).data()), kPiece)).ok());
  ASSERT_TRUE(t->MarkComplete(3).ok());
  // Taken after MarkComplete, so that any read made while completing the piece is not counted. The
  // one extra read below then belongs to making piece 3 again from the newly written plaintext.
  int before = counting->reads;
  ASSERT_TRUE(t->ReadAt(3, 0, buf).ok());
  EXPECT_EQ(counting->reads, before + 1);
}

TEST_F(CryptoStorageTest, GenerationCacheYieldsToPiecesBeingReceived) {
  // A download that also serves holds pieces being received and pieces made
  // for peers: both share the cache's size (8 pieces here), down to a
  // quarter of it for the made ones.
  ::setenv("BRINDLEMO_GEN_CACHE_BYTES", std::to_string(8 * kPiece).c_str(), 1);
  MakeSeed(Filler(72 * 16, 13));
  Config cfg{.Key = seed.Key, .PlaintextPath = tmp / "src.bin", .PieceCompletion = seed_completion,
             .BaseNonce = seed.BaseNonce, .Piece0Slot = seed.Piece0Slot, .PieceHashes = HashesOf(seed)};
  auto t = *(*New(cfg))->OpenCryptoTorrent(geometry);
  std::vector<char> buf(10);
  // Six pieces fit in the room for eight while nothing is being received.
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(t->ReadAt(i, 0, buf).ok());
  EXPECT_EQ(t->CachedPieces(), 6u);
  const std::vector<char> block(10, 'x');
  struct Step {
    std::vector<int> receive;
    std::size_t cached;
  } steps[] = {{{8, 9, 10}, 5u}, {{11, 12, 13, 14, 15}, 2u}};
  for (const auto& step : steps) {
    // Ten bytes are enough to start a piece, and it then takes up the room of a whole one, not
    // just of the bytes received.
    for (int p : step.receive) ASSERT_TRUE(t->WriteAt(p, 0, block).ok());
    EXPECT_EQ(t->CachedPieces(), step.cached);
  }
  // Still two made pieces, the newest, with eight pieces being received.
  ASSERT_TRUE(t->ReadAt(1, 0, buf).ok());
  EXPECT_EQ(t->CachedPieces(), 2u);
  EXPECT_EQ(t->CachedBytes(), 2 * kPiece);
}

TEST_F(CryptoStorageTest, ConcurrentReadsOfOnePiece) {
  ::setenv("BRINDLEMO_GEN_CACHE_BYTES", "0", 1);
  MakeSeed(Filler(72 * 8, 10));
  // Taken before the threads start, so every reader compares with one fixed copy of piece 4.
  const Bytes want = PieceVia(*seeder, 4);
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int k = 0; k < 16; ++k) {
    readers.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round) {
        std::vector<char> buf(64);
        // The offset stays below 536, so off + 64 is at most 599 and each read must return all 64
        // bytes. For k = 15 and round = 19 it is 764 % 536 = 228.
        std::int64_t off = (k * 37 + round * 11) % (kPiece - 64);
        auto r = seeder->ReadAt(4, off, buf);
        if (!r.ok()) {
          // Reported here for the error's text, and counted as well, so the final check fails
          // either way.
          ADD_FAILURE() << r.error().Text();
          ++bad;
        } else if (*r != 64 || std::memcmp(buf.data(), want.data() + off, 64) != 0) {
          ++bad;
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
}

// Holds every plaintext read until released, to line readers up behind one generation.
class GatedStore : public CountingStore {
 public:
  using CountingStore::CountingStore;
  // Until this fires, or five seconds pass, a generation stays stuck in its plaintext read and
  // other readers of the same piece can pile up behind it.
  brindlemo::Notification open;
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t off) override {
    open.WaitFor(std::chrono::seconds(5));
    return CountingStore::ReadAt(buf, off);
  }
};

TEST_F(CryptoStorageTest, ConcurrentReadsShareOneGeneration) {
  ::setenv("BRINDLEMO_GEN_CACHE_BYTES", "0", 1);
  MakeSeed(Filler(72 * 8, 12));
  auto gated = std::make_shared<GatedStore>(*OpenFileStoreReadOnly(tmp / "src.bin"));
  Config cfg{.Key = seed.Key, .Plaintext = gated, .PieceCompletion = seed_completion, .BaseNonce = seed.BaseNonce,
             .Piece0Slot = seed.Piece0Slot, .PieceHashes = HashesOf(seed)};
  auto t = *(*New(cfg))->OpenCryptoTorrent(geometry);
  constexpr int kReaders = 8;
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int k = 0; k < kReaders; ++k) {
    // All eight ask for the same piece with the cache off, so a shared result can come only from
    // joining the generation in progress, not from a stored copy.
    readers.emplace_back([&] {
      std::vector<char> buf(16);
      if (t->ReadAt(5, 0, buf).ok()) ++good;
    });
  }
  // Wait (bounded) until one reader generates and the rest wait for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // One reader does the generating and is not counted as a waiter, so seven of the eight are
  // expected.
  while (t->GenerationWaiters() < kReaders - 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Deliberately not an assertion that returns: leaving here would destroy threads not yet joined,
  // which ends the whole process.
  EXPECT_EQ(t->GenerationWaiters(), kReaders - 1);
  gated->open.Fire();
  for (auto& r : readers) r.join();
  EXPECT_EQ(good, kReaders);
  // One plaintext read served all eight readers.
  EXPECT_EQ(gated->reads, 1);
}

TEST_F(CryptoStorageTest, RestartAfterPieceZeroKeepsGoing) {
  // 721 bytes make 11 pieces, the last with a single byte of plaintext.
  MakeSeed(Filler(72 * 10 + 1, 11));
  const int n = geometry.num_pieces;
  {
    auto dl = *(*New(DownloadConfig(tmp / "dl.bin")))->OpenCryptoTorrent(geometry);
    // Piece 0 comes first, so the pieces after it are decrypted at once and the close has no
    // sealed pieces to throw away.
    for (int i : {0, 1, 2, 3}) {
      Deliver(*dl, i, PieceVia(*seeder, i));
      ASSERT_TRUE(dl->MarkComplete(i).ok());
    }
    ASSERT_TRUE(dl->Close().ok());
  }
  Config cfg = DownloadConfig(tmp / "dl.bin");
  // What the callback reported in the first session is all the new storage gets. Without the nonce
  // it would hold pieces 10 to 4 back, since piece 0 is not sent again.
  cfg.BaseNonce = learned_nonce;
  cfg.Piece0Slot = learned_slot;
  auto dl = *(*New(cfg))->OpenCryptoTorrent(geometry);
  for (int i = n - 1; i >= 4; --i) {
    Deliver(*dl, i, PieceVia(*seeder, i));
    ASSERT_TRUE(dl->MarkComplete(i).ok());
  }
  ASSERT_TRUE(dl->Sync().ok());
  // Covers both sessions: pieces 0 to 3 were recorded when the first torrent closed, the rest by
  // the Sync above, in the same completion store.
  for (int i = 0; i < n; ++i) EXPECT_TRUE(completion->IsComplete(geometry.info_hash, i)) << i;
  // Pieces verified in this session can be served again to other peers.
  EXPECT_EQ(PieceVia(*dl, n - 1), PieceVia(*seeder, n - 1));
  ASSERT_TRUE(dl->Close().ok());
  EXPECT_EQ(ReadFile(tmp / "dl.bin"), plain);
}

// A folder seeded from one storage and downloaded into another, piece 0
// last, manifest learned from the stream, then restarted half-way.
TEST_F(CryptoStorageTest, FolderEndToEnd) {
  // The set mixes nested directories, an empty file, a name with spaces, names outside ASCII and a
  // one-byte file, with sizes that do not line up with the 72-byte chunks.
  std::vector<std::pair<std::string, Bytes>> files = {
      {"a/b/c.bin", Filler(500, 1)}, {"a/empty", {}}, {"name with spaces.txt", Filler(90, 2)},
      {"\xc3\xa9t\xc3\xa9/\xe6\xbc\xa2.md", Filler(1300, 3)}, {"z", Filler(1, 4)}};
  for (const auto& [name, data] : files) WriteFile(tmp / ("share/" + name), data);
  auto scan = *ScanDirectory(tmp / "share");
  auto seed_store = *NewDirStoreForSeed(tmp / "share", scan.ManifestBytes, scan.Entries);
  auto built = BuildSeedTorrentDirWithKey(*seed_store, scan.PackedSize, "share", scan.ManifestLen, scan.FileCount,
                                          kPiece, nullptr, std::nullopt);
  ASSERT_TRUE(built.ok()) << built.error().Text();
  seed = *built;
  geometry = GeometryOf(seed, kPiece);
  auto src = *(*New(Config{.Key = seed.Key, .Plaintext = seed_store, .PieceCompletion = seed_completion,
                           .BaseNonce = seed.BaseNonce, .Piece0Slot = seed.Piece0Slot,
                           .PieceHashes = HashesOf(seed)}))
                  ->OpenCryptoTorrent(geometry);
  const int n = geometry.num_pieces;
  // Makes sure that both halves of the download below have several pieces.
  ASSERT_GT(n, 6);

  Bytes persisted_manifest;
  auto dl_store = *NewDirStoreForDownload(tmp / "dl/share");
  // The callback writes to a local by reference, so the manifest must outlive the store's use of
  // it. The copy is what the second session starts from.
  dl_store->OnManifestLearned([&](const Bytes& m, const std::vector<ManifestEntry>&) { persisted_manifest = m; });
  Config cfg = DownloadConfig("");
  cfg.Plaintext = dl_store;
  auto dl = *(*New(cfg))->OpenCryptoTorrent(geometry);
  std::vector<int> first_half;
  // Pieces 1 up to n / 2 - 1 come first and are held back; piece 0 then brings the nonce and lets
  // them all be written.
  for (int i = 1; i < n / 2; ++i) first_half.push_back(i);
  first_half.push_back(0);
  for (int i : first_half) {
    Deliver(*dl, i, PieceVia(*src, i));
    ASSERT_TRUE(dl->MarkComplete(i).ok());
  }
  // The manifest must be complete by now, as the second store is built from it and does not
  // receive those pieces again.
  EXPECT_EQ(persisted_manifest, scan.ManifestBytes);
  ASSERT_TRUE(dl->Close().ok());

  // Restart with everything the share record kept.
  auto entries = *e2ee::ParseDirectoryManifest(persisted_manifest, persisted_manifest.size());
  auto again_store = *NewDirStoreForDownload(tmp / "dl/share", persisted_manifest, entries);
  Config again = DownloadConfig("");
  again.Plaintext = again_store;
  again.BaseNonce = learned_nonce;
  again.Piece0Slot = learned_slot;
  // Piece 0 came in the earlier session, so this torrent has not verified it itself. The hash list
  // is what allows it to make piece 0 again for another peer.
  again.PieceHashes = HashesOf(seed);
  auto dl2 = *(*New(again))->OpenCryptoTorrent(geometry);
  for (int i = n - 1; i >= n / 2; --i) {
    Deliver(*dl2, i, PieceVia(*src, i));
    ASSERT_TRUE(dl2->MarkComplete(i).ok());
  }
  EXPECT_EQ(PieceVia(*dl2, 0), PieceVia(*src, 0));  // the downloader can seed it on
  ASSERT_TRUE(dl2->Close().ok());
  for (const auto& [name, data] : files) EXPECT_EQ(ReadFile(tmp / ("dl/share/" + name)), data) << name;
  // An empty file has no bytes to be written, so its presence is checked apart from its content.
  EXPECT_TRUE(std::filesystem::exists(tmp / "dl/share/a/empty"));
}

TEST(PieceHashes, FromMetainfoOrInfo) {
  // Two hashes of 20 bytes, matching the 1500 bytes in pieces of 1000 described below.
  Bytes hashes(40, 0xAB);
  Bytes info = BencodeInfo("n", 1000, 1500, hashes);
  EXPECT_EQ(*PieceHashesFromMetainfo(info), hashes);
  Bytes meta;
  // The text opens the outer dictionary and stops after the `info` key, so the info dictionary
  // appended next becomes its value and the final "e" closes the outer one.
  for (char c : std::string("d8:announce3:xyz4:info")) meta.push_back(c);
  meta.insert(meta.end(), info.begin(), info.end());
  meta.push_back('e');
  EXPECT_EQ(*PieceHashesFromMetainfo(meta), hashes);
  // A well-formed dictionary that has neither `info` nor `pieces` must give an error, not an empty
  // hash list.
  EXPECT_FALSE(PieceHashesFromMetainfo(e2ee::AsBytes("d4:name1:xe")).ok());
  // The string claims 99 bytes where only three follow, so the parser has to fail instead of
  // reading past the end.
  EXPECT_FALSE(PieceHashesFromMetainfo(e2ee::AsBytes("d6:pieces99:abe")).ok());
}

}  // namespace
}  // namespace brindlemo::cryptostorage
