// Encrypted 1 GiB transfer between two engines on 127.0.0.1 against a plain
// one of the same size, as a ratio (target: encrypted >= 80% of plain).
//
// Build and run (after building the library in ./build):
//   g++ -O2 -std=c++20 -Isrc -Itests bench/e2ee_transfer.cpp build/libbrindlemo_lib.a \
//       -ltorrent-rasterbar -lboost_system -lcurl -lssl -lcrypto -lsqlite3 -lfmt -lz -lpthread \
//       -o build/e2ee_transfer
//   ./build/e2ee_transfer [size_MiB=1024] [downloader_storage_workers=2]
//
// Both runs use TCP on loopback, the program's piece lengths (plain 4 MiB,
// encrypted by size) and fresh engines; only the transfer (peer added to
// download complete) is timed. Run it inside the test network namespace
// (scripts/test.sh's unshare) or on a machine where loopback is all it uses.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cryptostorage/crypto_storage.h"
#include "cryptostorage/seed_torrent.h"
#include "e2ee/bre2.h"
#include "torrentclient/engine_fixture.h"

using namespace brindlemo;
using namespace std::chrono_literals;
namespace tc = torrentclient::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Engines {
  std::shared_ptr<torrentclient::PieceCompletionStore> seed_store, dl_store;
  std::shared_ptr<torrentclient::Client> seeder, downloader;
  Engines(const std::string& dir, int dl_workers) {
    std::filesystem::create_directories(dir + "/seedstore");
    std::filesystem::create_directories(dir + "/dlstore");
    seed_store = *torrentclient::OpenSqlitePieceCompletion(dir + "/seedstore");
    dl_store = *torrentclient::OpenSqlitePieceCompletion(dir + "/dlstore");
    seeder = *torrentclient::CreateTorrentClient(tc::QuietConfig(seed_store, {true, false}));
    auto cfg = tc::QuietConfig(dl_store, {true, false});
    cfg.options.storage_workers = dl_workers;
    downloader = *torrentclient::CreateTorrentClient(std::move(cfg));
  }
  ~Engines() {
    (void)downloader->Close();
    (void)seeder->Close();
  }
  torrentclient::PeerAddress Seeder() const {
    return {"127.0.0.1", static_cast<uint16_t>(seeder->ListenPort()), "", "", true};
  }
};

double Await(torrentclient::Torrent& t, const torrentclient::PeerAddress& seeder) {
  auto start = SteadyClock::now();
  t.AddPeers({seeder});
  while (!t.Complete().WaitFor(1s)) {
    if (t.Failure()) {
      std::fprintf(stderr, "transfer failed: %s\n", t.Failure()->Text().c_str());
      std::exit(1);
    }
    if (SteadyClock::now() - start > 600s) {
      std::fprintf(stderr, "transfer timed out\n");
      std::exit(1);
    }
    t.AddPeers({seeder});
  }
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::string AsString(const e2ee::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 2;
  utils::StandardLogger()->SetLevel(utils::Level::Warn);
  tc::TempDir dir;
  const std::string src = dir / "src/data.bin";
  tc::WriteRandomFile(src, static_cast<size_t>(mib) << 20, 1);

  double plain_s = 0;
  {
    Engines e(dir / "plain", workers);
    tc::TestOwner owner(*e.seeder);
    auto seeding = torrentclient::SeedFileWithProgress(owner, src, nullptr, nullptr);
    if (!seeding.ok()) return 1;
    std::filesystem::create_directories(dir / "plain/dl");
    auto t = *e.downloader->AddTorrent(*(*seeding)->MetaInfo(), torrentclient::FileStorage{dir / "plain/dl", true, false});
    t->DownloadAll();
    plain_s = Await(*t, e.Seeder());
  }

  double enc_s = 0;
  {
    Engines e(dir / "enc", workers);
    auto st = cryptostorage::BuildSeedTorrentWithKey(src, "data.bin", "", e2ee::SeedPieceLengthForSize(mib << 20),
                                                     nullptr, std::nullopt);
    if (!st.ok()) return 1;
    auto ih = torrentclient::InfoHash::FromBytes(std::string_view(reinterpret_cast<const char*>(st->InfoHash.data()), 20));
    for (int i = 0; i < st->NumPieces; ++i) (void)e.seed_store->Set(ih, i, true);
    auto hashes = *cryptostorage::PieceHashesFromMetainfo(st->InfoBytes);
    auto seed_storage = *cryptostorage::New({.Key = st->Key, .PlaintextPath = src, .PieceCompletion = e.seed_store,
                                             .BaseNonce = st->BaseNonce, .Piece0Slot = st->Piece0Slot,
                                             .ReadOnlyPlaintext = true, .PieceHashes = hashes});
    (void)*e.seeder->AddTorrent(AsString(st->InfoBytes), torrentclient::StorageChoice(seed_storage));
    auto dl_storage = *cryptostorage::New(
        {.Key = st->Key, .PlaintextPath = dir / "enc/dl/data.bin", .PieceCompletion = e.dl_store});
    auto t = *e.downloader->AddTorrent(AsString(st->InfoBytes), torrentclient::StorageChoice(dl_storage));
    t->SetPiecePriority(0, torrentclient::PiecePriority::kNow);
    t->DownloadAll();
    enc_s = Await(*t, e.Seeder());
    if (tc::ReadFile(dir / "enc/dl/data.bin") != tc::ReadFile(src)) {
      std::fprintf(stderr, "encrypted download differs from the source\n");
      return 1;
    }
  }
  const double mb = static_cast<double>(mib << 20) / 1e6;
  std::printf("size %lld MiB, downloader storage workers %d\n", static_cast<long long>(mib), workers);
  std::printf("plain:     %.2f s, %.0f MB/s\n", plain_s, mb / plain_s);
  std::printf("encrypted: %.2f s, %.0f MB/s\n", enc_s, mb / enc_s);
  std::printf("ratio encrypted / plain: %.2f (target >= 0.80)\n", plain_s / enc_s);
  return plain_s / enc_s >= 0.8 ? 0 : 2;
}
