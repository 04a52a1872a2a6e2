/*
 * Times moving one file between two engines in this process over loopback, in three ways: plain
 * through the facade, plain through libtorrent alone, and encrypted through the facade. The facade
 * runs start an EnginePair, add the seed, add the download, and hand over to Fetch, which connects
 * the two and waits. The direct run does the same steps with bare sessions, so that the times can
 * be compared. Preparing the seed happens before the clock starts, and the size of the result is
 * checked after it stops.
 */
#include "bench_transfer.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "bench_support.h"
#include "lt_direct.h"
#include "cryptostorage/crypto_storage.h"
#include "torrentclient/plain_seed.h"
#include "torrentclient/sqlite_piece_completion.h"
#include "torrentclient/torrent_client.h"

namespace brindlemo::bench {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace torrentclient;

namespace {

// Long enough for a slow disk, short enough that a stuck transfer ends.
std::chrono::seconds TransferDeadline(int64_t size) { return std::chrono::seconds(120 + size / (5 * 1000 * 1000)); }

// Creates the folder first, so the store can be opened in a fresh work folder.
Result<std::shared_ptr<PieceCompletionStore>> Store(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("creating " + dir + ": " + ec.message());
  return OpenSqlitePieceCompletion(dir);
}

// Both engines get the same settings and differ in their completion store. With DHT off and no
// trackers, they find each other through the address Fetch passes in, and with outgoing uTP off
// the downloader dials over TCP.
EngineConfig LocalConfig(std::shared_ptr<PieceCompletionStore> store) {
  EngineConfig c;
  c.app_name = "bench";
  c.disable_dht = true;
  c.options.listen_addresses = {"127.0.0.1"};
  c.options.enable_upnp = false;
  c.options.enable_natpmp = false;
  c.options.outgoing_utp = false;
  c.options.piece_completion = std::move(store);
  return c;
}

// The minimum SeedFileWithProgress needs from its owner: a logger, a storage choice, the client to
// seed with, and an empty tracker list. It holds a reference, so the client must outlive it.
class SeedOwner : public TorrentClientOwner {
 public:
  explicit SeedOwner(Client& c) : client_(c) {}
  utils::Entry GetLogger() override { return utils::Log(); }
  Result<StorageChoice> GetStorageForSeed(const std::string& folder) override {
    return StorageChoice(FileStorage{folder, false, true});
  }
  Client& GetTorrentClient() override { return client_; }
  std::vector<std::string> GetTrackerUrls() override { return {}; }

 private:
  Client& client_;
};

// Both engines of one facade run; closed (in this order) when it goes.
struct EnginePair {
  // These pointers stay null until StartEngines reaches them, and the destructor skips the null
  // ones. The engines' configs share the stores, which is why the engines are closed first.
  std::shared_ptr<PieceCompletionStore> seed_store;
  std::shared_ptr<PieceCompletionStore> dl_store;
  std::shared_ptr<Client> seeder;
  std::shared_ptr<Client> downloader;
  ~EnginePair() {
    if (downloader) (void)downloader->Close();
    if (seeder) (void)seeder->Close();
    if (dl_store) (void)dl_store->Close();
    if (seed_store) (void)seed_store->Close();
  }
};

// Fills the caller's pair step by step, so after an early return its destructor still closes what
// had been started.
Status StartEngines(EnginePair& pair, const std::string& work) {
  auto seed_store = Store(work + "/seed-store");
  if (!seed_store.ok()) return seed_store.error();
  pair.seed_store = *seed_store;
  // A separate store matters because records are kept by info hash and piece: both engines handle
  // the same torrent, and the seed's records must not make the download look complete.
  auto dl_store = Store(work + "/dl-store");
  if (!dl_store.ok()) return dl_store.error();
  pair.dl_store = *dl_store;
  auto seeder = CreateTorrentClient(LocalConfig(pair.seed_store));
  if (!seeder.ok()) return Wrap("starting the seeding engine", seeder.error());
  pair.seeder = *seeder;
  auto downloader = CreateTorrentClient(LocalConfig(pair.dl_store));
  if (!downloader.ok()) return Wrap("starting the downloading engine", downloader.error());
  pair.downloader = *downloader;
  return {};
}

// Starts the download from the seeder and waits until it is complete; ends
// early when the torrent fails or receives nothing for a while.
// Downloads everything from `seeder`. With `piece0_first` (encrypted
// shares) piece 0 comes alone first, as a share downloads it.
Result<double> Fetch(Torrent& t, Client& seeder, int64_t size, bool piece0_first = false) {
  constexpr auto kStall = std::chrono::seconds(30);
  // The clock starts before the peer is added, so connecting and, for encrypted shares, the wait
  // for piece 0 are part of the time.
  auto start = SteadyClock::now();
  const PeerAddress seed{"127.0.0.1", static_cast<uint16_t>(seeder.ListenPort()), "", "", true};
  if (piece0_first) {
    // Subscribed before the piece is asked for, so its change cannot slip by ahead of the wait.
    auto changes = t.SubscribePieceStateChanges();
    // Set while the torrent has no peer yet, so piece 0 is what it wants when the connection comes
    // up.
    t.SetPiecePriority(0, PiecePriority::kNow);
    t.AddPeers({seed});
    while (!t.PieceComplete(0)) {
      if (auto failure = t.Failure()) return Error("transfer failed: " + failure->Text());
      if (SteadyClock::now() - start > kStall) return Error("piece 0 did not arrive");
      // Wakes on a piece change, on closing, or after 100 ms at the latest, so the failure and
      // time checks above keep running even if nothing arrives. The loop goes by PieceComplete and
      // uses the message just as a wake-up.
      WaitAnyFor({&changes->Changes(), &t.Closed()}, std::chrono::milliseconds(100));
      (void)changes->Changes().TryReceive();
    }
  }
  t.DownloadAll();
  // A plain download gets its peer once everything is wanted; an encrypted one was connected
  // above.
  if (!piece0_first) t.AddPeers({seed});
  // For 1 GiB this is 120 + 1,073,741,824 / 5,000,000 = 334 seconds, counted from the start and
  // not from the last progress.
  const auto deadline = start + TransferDeadline(size);
  int64_t last_missing = t.BytesMissing();
  auto last_progress = start;
  // Completion ends the wait at once, so the 200 ms step sets how often the checks run and does
  // not round the result.
  while (!t.Complete().WaitFor(std::chrono::milliseconds(200))) {
    if (auto failure = t.Failure()) return Error("transfer failed: " + failure->Text());
    auto now = SteadyClock::now();
    // A change in the missing byte count in either direction counts as progress and restarts the
    // 30-second stall window.
    if (int64_t missing = t.BytesMissing(); missing != last_missing) {
      last_missing = missing;
      last_progress = now;
    }
    if (now - last_progress > kStall) {
      return Error(fmt::format("transfer stalled with {} of {} bytes missing", last_missing, t.TotalLength()));
    }
    if (now > deadline) return Error("transfer did not complete in time");
  }
  double secs = SecondsSince(start);
  // A torrent that has failed by now is reported as an error, even though the wait ended normally.
  if (t.Failure()) return Error("transfer failed: " + t.Failure()->Text());
  return secs;
}

// Compares the length and not the content.
Status SameSize(const std::string& path, int64_t size) {
  std::error_code ec;
  auto got = fs::file_size(path, ec);
  if (ec) return Error("downloaded file " + path + ": " + ec.message());
  if (static_cast<int64_t>(got) != size) return Error("downloaded file " + path + " has the wrong size");
  return {};
}

}  // namespace

// engines is declared first and so destroyed last, after the torrent handles and the owner that
// refer to it. Hashing the source takes place while seeding is set up, outside the time Fetch
// gives.
Result<double> TimeFacadePlainTransfer(const std::string& work, const std::string& src, int64_t size) {
  EnginePair engines;
  auto started = StartEngines(engines, work);
  if (!started.ok()) return started.error();
  SeedOwner owner(*engines.seeder);
  auto seeding = SeedFileWithProgress(owner, src, nullptr, nullptr);
  if (!seeding.ok()) return Wrap("seeding", seeding.error());
  auto meta = (*seeding)->MetaInfo();
  if (!meta.ok()) return Wrap("metainfo", meta.error());
  std::string dl = work + "/dl";
  fs::create_directories(dl);
  auto added = engines.downloader->AddTorrent(*meta, FileStorage{dl, true, false});
  if (!added.ok()) return Wrap("adding the download", added.error());
  auto secs = Fetch(**added, *engines.seeder, size);
  if (secs.ok()) {
    // A single-file torrent is saved under the source's own file name, here inside the download
    // folder.
    auto same = SameSize(dl + "/" + fs::path(src).filename().string(), size);
    if (!same.ok()) return same.error();
  }
  return secs;
}

Result<double> TimeDirectTransfer(const std::string& work, const std::string& src, int64_t size) {
  // libtorrent joins the save path and the torrent's file name, so hashing and seeding both take
  // the folder that holds src.
  const std::string parent = fs::path(src).parent_path().string();
  lt::error_code ec;
  lt::file_storage files;
  lt::add_files(files, src);
  lt::create_torrent ct(files, static_cast<int>(kPlainPieceLength), lt::create_torrent::v1_only);
  lt::set_piece_hashes(ct, parent, ec);
  if (ec) return Error("hashing for libtorrent: " + ec.message());
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  // Loaded back from its bencoded form, then shared by both sessions, so they agree on the info
  // hash.
  auto ti = std::make_shared<lt::torrent_info>(buf, ec, lt::from_span);
  if (ec) return Error("loading the torrent: " + ec.message());

  lt::session seeder(DirectSettings("127.0.0.1"));
  lt::session downloader(DirectSettings("127.0.0.1"));
  // The port is known only once listening has succeeded, so this wait has to come before
  // listen_port.
  if (WaitForAlert<lt::listen_succeeded_alert>(seeder, std::chrono::seconds(10)) == nullptr) {
    return Error("libtorrent did not start listening");
  }
  int port = seeder.listen_port();

  // The uploader's file as libtorrent seeds a file it was just given: taken
  // as complete and checked piece by piece before first upload, which is
  // also what the facade does for a new plain share.
  lt::add_torrent_params sp;
  sp.ti = ti;
  sp.save_path = parent;
  sp.flags |= lt::torrent_flags::seed_mode;
  // Without these two flags the torrent starts at once and is not subject to libtorrent's queue.
  sp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  seeder.add_torrent(sp, ec);
  if (ec) return Error("adding the seed: " + ec.message());

  std::string dl = work + "/dl";
  fs::create_directories(dl);
  lt::add_torrent_params dp;
  dp.ti = ti;
  dp.save_path = dl;
  dp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  auto h = downloader.add_torrent(dp, ec);
  if (ec) return Error("adding the download: " + ec.message());

  // Both torrents are in place by now, so the time covers connecting, the transfer and the final
  // flush.
  auto start = SteadyClock::now();
  // TCP, as the facade runs dial the seeder.
  h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<uint16_t>(port)), {},
                 lt::pex_encryption);
  if (WaitForAlert<lt::torrent_finished_alert>(downloader, TransferDeadline(size)) == nullptr) {
    return Error("libtorrent transfer did not complete in time");
  }
  // "Finished" can come before the last blocks are written; the facade
  // reports completion only once they are, so this run waits for the same.
  h.flush_cache();
  // The flush request is answered by this alert, so the clock below stops only after the cached
  // blocks were handed to the disk.
  if (WaitForAlert<lt::cache_flushed_alert>(downloader, std::chrono::seconds(60)) == nullptr) {
    return Error("libtorrent did not finish writing in time");
  }
  double secs = SecondsSince(start);
  auto same = SameSize(dl + "/" + fs::path(src).filename().string(), size);
  if (!same.ok()) return same.error();
  return secs;
}

// The seed side reads the plain source file and the download side writes a plain file again, so
// both ends hold plaintext and the pieces travel sealed. Both engines are given the same info
// bytes.
Result<double> TimeFacadeEncryptedTransfer(const std::string& work, const std::string& src, int64_t size,
                                           const cryptostorage::SeedTorrent& built) {
  EnginePair engines;
  auto started = StartEngines(engines, work);
  if (!started.ok()) return started.error();
  std::string info(built.InfoBytes.begin(), built.InfoBytes.end());
  auto hashes = cryptostorage::PieceHashesFromMetainfo(built.InfoBytes);
  if (!hashes.ok()) return Wrap("piece hashes", hashes.error());

  // The uploader's side as a new encrypted share: pieces exist only as
  // generated data, recorded complete before the torrent is added.
  InfoHash ih = InfoHash::FromBytes(std::string_view(reinterpret_cast<const char*>(built.InfoHash.data()), 20));
  // Recorded under the torrent's own info hash, in the same store the seeding engine and its
  // storage use, so the engine finds the pieces complete when the torrent is added.
  for (int i = 0; i < built.NumPieces; ++i) {
    auto set = engines.seed_store->Set(ih, i, true);
    if (!set.ok()) return Wrap("recording the seed's pieces", set.error());
  }
  // The seed has to produce the very bytes the info dictionary was hashed from, so it takes the
  // key, base nonce and piece 0 slot from the built torrent instead of making new ones.
  cryptostorage::Config seed_cfg;
  seed_cfg.Key = built.Key;
  seed_cfg.PlaintextPath = src;
  seed_cfg.PieceCompletion = engines.seed_store;
  seed_cfg.BaseNonce = built.BaseNonce;
  seed_cfg.Piece0Slot = built.Piece0Slot;
  seed_cfg.ReadOnlyPlaintext = true;
  // Taken from the same metainfo that is added below, so hashes and torrent cannot disagree.
  seed_cfg.PieceHashes = *hashes;
  auto seed_storage = cryptostorage::New(std::move(seed_cfg));
  if (!seed_storage.ok()) return Wrap("seed storage", seed_storage.error());
  auto seeding = engines.seeder->AddTorrent(info, std::shared_ptr<StorageClient>(*seed_storage));
  if (!seeding.ok()) return Wrap("adding the seed", seeding.error());
  // Makes sure the recorded pieces were accepted before a download starts; otherwise the
  // downloader would wait for a peer with nothing to offer.
  if (!(*seeding)->Complete().WaitFor(std::chrono::seconds(30))) return Error("the seed is not complete");

  std::string dl = work + "/dl";
  fs::create_directories(dl);
  const std::string out = dl + "/" + fs::path(src).filename().string();
  // Gets the key and an output path, but neither nonce, slot nor hashes: these are not set on the
  // downloading side.
  cryptostorage::Config dl_cfg;
  dl_cfg.Key = built.Key;
  dl_cfg.PlaintextPath = out;
  // The downloader's own store, empty at this point, so each piece really has to be fetched.
  dl_cfg.PieceCompletion = engines.dl_store;
  auto dl_storage = cryptostorage::New(std::move(dl_cfg));
  if (!dl_storage.ok()) return Wrap("download storage", dl_storage.error());
  auto added = engines.downloader->AddTorrent(info, std::shared_ptr<StorageClient>(*dl_storage));
  if (!added.ok()) return Wrap("adding the download", added.error());
  // Piece 0 first: it carries what the other pieces need to be opened.
  auto secs = Fetch(**added, *engines.seeder, size, true);
  if (secs.ok()) {
    // The output is plaintext, so its length must equal the source's and not the larger sealed
    // size.
    auto same = SameSize(out, size);
    if (!same.ok()) return same.error();
  }
  return secs;
}

}  // namespace brindlemo::bench
