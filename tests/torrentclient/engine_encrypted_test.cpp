// An encrypted share end to end through the engine: the encrypted storage
// generates sealed pieces from the uploader's plaintext, and the downloader's
// encrypted storage decrypts them into a plaintext file.

#include <gtest/gtest.h>

#include <chrono>

#include "cryptostorage/crypto_storage.h"
#include "cryptostorage/seed_torrent.h"
#include "torrentclient/engine_fixture.h"

namespace brindlemo::torrentclient {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteRandomFile;

// Seeds and downloads one file between two loopback engines, each with a completion store that the
// engine shares with its encrypted storage. The build step yields the info bytes and the key both
// sides use. The seeding side is recorded complete before its torrent is added, so it has nothing
// to fetch. The download side takes the pieces over TCP, and the plaintext it writes must match
// the source.
TEST(EngineEncryptedStorageTest, PlaintextArrivesThroughTheEncryptedStorages) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "seedstore");
  std::filesystem::create_directories(dir / "dlstore");
  auto seed_store = *OpenSqlitePieceCompletion(dir / "seedstore");
  auto dl_store = *OpenSqlitePieceCompletion(dir / "dlstore");
  constexpr testing::EngineOptionsForTest kTcp{true, false};
  auto seeder = *CreateTorrentClient(testing::QuietConfig(seed_store, kTcp));
  auto downloader = *CreateTorrentClient(testing::QuietConfig(dl_store, kTcp));

  std::string src = dir / "src/secret.bin";
  // The 99 bytes over 9 MiB keep the length off any multiple of the 4 MiB passed to the build, so
  // a short tail is covered too.
  WriteRandomFile(src, 9 * 1024 * 1024 + 99, 77);
  auto built = cryptostorage::BuildSeedTorrentWithKey(src, "secret.bin", "application/octet-stream", 4 * 1024 * 1024,
                                                      nullptr, std::nullopt);
  ASSERT_TRUE(built.ok()) << built.error().Text();
  std::string info(built->InfoBytes.begin(), built->InfoBytes.end());

  cryptostorage::Config seed_cfg;
  seed_cfg.Key = built->Key;
  seed_cfg.PlaintextPath = src;
  seed_cfg.PieceCompletion = seed_store;
  // The nonce and slot have to be the ones the build returned: the storage generates its pieces
  // anew from the plaintext, and they must match the hashes already fixed in the info.
  seed_cfg.BaseNonce = built->BaseNonce;
  seed_cfg.Piece0Slot = built->Piece0Slot;
  seed_cfg.ReadOnlyPlaintext = true;
  auto hashes = cryptostorage::PieceHashesFromMetainfo(built->InfoBytes);
  ASSERT_TRUE(hashes.ok()) << hashes.error().Text();
  seed_cfg.PieceHashes = *hashes;
  // A new encrypted seed's pieces exist only as generated data: the
  // application records them all complete before adding the torrent.
  InfoHash ih = InfoHash::FromBytes(std::string_view(reinterpret_cast<const char*>(built->InfoHash.data()), 20));
  // Records are keyed by info hash and piece index, so the hash must be that of the info added
  // below.
  for (int i = 0; i < built->NumPieces; ++i) ASSERT_TRUE(seed_store->Set(ih, i, true).ok());
  auto seed_storage = cryptostorage::New(std::move(seed_cfg));
  ASSERT_TRUE(seed_storage.ok()) << seed_storage.error().Text();
  auto seeding = seeder->AddTorrent(info, std::shared_ptr<StorageClient>(*seed_storage));
  ASSERT_TRUE(seeding.ok()) << seeding.error().Text();
  EXPECT_TRUE((*seeding)->Complete().WaitFor(2s));

  std::string dl = dir / "dl";
  std::filesystem::create_directories(dl);
  // Only the key, the target path and the store are set: unlike the seeding side, this one is
  // given no nonce, slot or piece hashes.
  cryptostorage::Config dl_cfg;
  dl_cfg.Key = built->Key;
  dl_cfg.PlaintextPath = dl + "/secret.bin";
  dl_cfg.PieceCompletion = dl_store;
  auto dl_storage = cryptostorage::New(std::move(dl_cfg));
  ASSERT_TRUE(dl_storage.ok()) << dl_storage.error().Text();
  auto got = downloader->AddTorrent(info, std::shared_ptr<StorageClient>(*dl_storage));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto& t = **got;
  t.SetPiecePriority(0, PiecePriority::kNow);
  t.DownloadAll();
  t.AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(seeder->ListenPort()), "", "", true}});
  ASSERT_TRUE(t.Complete().WaitFor(20s)) << (t.Failure() ? t.Failure()->Text() : "no failure");
  EXPECT_FALSE(t.Failure().has_value());
  EXPECT_EQ(ReadFile(dl + "/secret.bin"), ReadFile(src));
  (void)downloader->Close();
  (void)seeder->Close();
}

}  // namespace
}  // namespace brindlemo::torrentclient
