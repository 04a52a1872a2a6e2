// Benchmark: a plain transfer between two engines on loopback through the
// engine facade, against the same transfer with libtorrent used directly
// (default settings, made local-only), reported as a ratio from one run;
// and plain hashing throughput against `sha1sum` of the same file.
//
// Build and run (from the repository root, after the normal build):
//   g++ -O2 -std=c++20 -Isrc $(pkg-config --cflags libtorrent-rasterbar) \
//     bench/engine_transfer.cpp build/libbrindlemo_lib.a \
//     $(pkg-config --libs libtorrent-rasterbar) -lsqlite3 -lfmt -lpthread \
//     -o build/engine_transfer
//   ./build/engine_transfer [size-in-MiB, default 1024]
// Traffic stays on 127.0.0.1; DHT, LSD, UPnP and NAT-PMP are off.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "torrentclient/plain_seed.h"
#include "torrentclient/sqlite_piece_completion.h"
#include "torrentclient/torrent_client.h"

namespace lt = libtorrent;
namespace fs = std::filesystem;
using namespace brindlemo;
using namespace brindlemo::torrentclient;
using SteadyClock = std::chrono::steady_clock;

namespace {

double Seconds(SteadyClock::time_point a, SteadyClock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The generator's seed is fixed, so every run writes the same bytes for a given size. Data goes
// out in blocks of 2^17 eight-byte words, which is 1 MiB.
void MakeFile(const std::string& path, int64_t size) {
  std::mt19937_64 rng(12345);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  for (int64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    // Cuts the last write to what is left, so the file ends at exactly `size` bytes even when that
    // is no multiple of 1 MiB.
    int64_t n = std::min<int64_t>(size - done, static_cast<int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    done += n;
  }
}

// What SeedFileWithProgress needs from its caller, reduced to one client, file storage and no
// trackers. It keeps only a reference, so the client must outlive it.
class Owner : public TorrentClientOwner {
 public:
  explicit Owner(Client& c) : c_(c) {}
  utils::Entry GetLogger() override { return utils::Log(); }
  Result<StorageChoice> GetStorageForSeed(const std::string& folder) override {
    return StorageChoice(FileStorage{folder, false, true});
  }
  Client& GetTorrentClient() override { return c_; }
  std::vector<std::string> GetTrackerUrls() override { return {}; }

 private:
  Client& c_;
};

// Each engine needs its own `store_dir`, since the piece completion database is opened there; the
// folder is created first.
EngineConfig Config(const std::string& store_dir) {
  EngineConfig c;
  c.app_name = "bench";
  c.disable_dht = true;
  c.options.listen_addresses = {"127.0.0.1"};
  c.options.enable_lsd = c.options.enable_upnp = c.options.enable_natpmp = false;
  // Keeps the facade's dialling on TCP, matching DirectSettings, so that the ratio does not
  // compare two transports.
  c.options.outgoing_utp = false;
  fs::create_directories(store_dir);
  c.options.piece_completion = *OpenSqlitePieceCompletion(store_dir);
  return c;
}

// Returns the transfer rate in decimal megabytes per second and puts the seeding time in
// `hash_secs`. For example, 1024 MiB is 1073741824 bytes, so 2 s gives about 536.9 MB/s. A failure
// ends the process, so a returned rate always belongs to a completed download.
double FacadeRun(const std::string& work, const std::string& src, int64_t size, double* hash_secs) {
  auto seeder = *CreateTorrentClient(Config(work + "/fs1"));
  auto downloader = *CreateTorrentClient(Config(work + "/fs2"));
  Owner owner(*seeder);
  // This span covers the whole seeding call, not hashing alone.
  auto h0 = SteadyClock::now();
  auto seeding = SeedFileWithProgress(owner, src, nullptr, nullptr);
  *hash_secs = Seconds(h0, SteadyClock::now());
  if (!seeding.ok()) {
    std::fprintf(stderr, "seeding: %s\n", seeding.error().Text().c_str());
    std::exit(1);
  }
  std::string dl = work + "/facade-dl";
  fs::create_directories(dl);
  auto t = *downloader->AddTorrent(*(*seeding)->MetaInfo(), FileStorage{dl, true, false});
  // The clock starts once both engines run and the torrent is added, which leaves start-up and
  // hashing out of the transfer time.
  auto t0 = SteadyClock::now();
  t->DownloadAll();
  t->AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(seeder->ListenPort()), "", "", true}});
  if (!t->Complete().WaitFor(std::chrono::minutes(10))) {
    std::fprintf(stderr, "facade transfer did not complete\n");
    std::exit(1);
  }
  // Read before the engines close, so shutdown is not counted.
  double secs = Seconds(t0, SteadyClock::now());
  (void)downloader->Close();
  (void)seeder->Close();
  return static_cast<double>(size) / secs / 1e6;
}

lt::settings_pack DirectSettings() {
  lt::settings_pack s;  // libtorrent's defaults, kept on this machine
  // Port 0 lets the system pick a free port, so two sessions can listen on one address.
  s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  s.set_bool(lt::settings_pack::enable_dht, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  s.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  // WaitFor sees only alerts enabled here: status carries the listening and finished alerts,
  // storage the cache flush.
  s.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error |
                                              lt::alert_category::storage);
  return s;
}

// Polls in steps of at most 100 ms until the limit. Alerts popped along with the match are
// dropped, so wait for events in the order they occur. The returned pointer belongs to the session
// and is valid only until its next pop_alerts.
template <class A>
A* WaitFor(lt::session& s, std::chrono::seconds limit) {
  auto until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    s.wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert*> alerts;
    s.pop_alerts(&alerts);
    for (auto* a : alerts) {
      if (auto* x = lt::alert_cast<A>(a)) return x;
    }
  }
  return nullptr;
}

double DirectRun(const std::string& work, const std::string& src, int64_t size) {
  // This variable shares its name with the namespace alias, but lookup before `::` ignores
  // variables, so `fs::path` below still means std::filesystem.
  lt::file_storage fs;
  lt::add_files(fs, src);
  lt::create_torrent ct(fs, 4 * 1024 * 1024, lt::create_torrent::v1_only);
  // Paths in the file list start with the file's own name, so hashing, like `save_path` below,
  // takes the parent folder.
  lt::set_piece_hashes(ct, fs::path(src).parent_path().string());
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  auto ti = std::make_shared<lt::torrent_info>(buf, lt::from_span);

  lt::session seeder(DirectSettings());
  lt::session downloader(DirectSettings());
  auto* ls = WaitFor<lt::listen_succeeded_alert>(seeder, std::chrono::seconds(10));
  int port = ls ? ls->port : seeder.listen_port();

  lt::add_torrent_params sp;
  sp.ti = ti;
  sp.save_path = fs::path(src).parent_path().string();
  sp.flags |= lt::torrent_flags::seed_mode;
  // Default flags include both of these; left set, the torrent would start paused and wait for
  // libtorrent's queue.
  sp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  seeder.add_torrent(sp);

  std::string dl = work + "/direct-dl";
  fs::create_directories(dl);
  lt::add_torrent_params dp;
  dp.ti = ti;
  dp.save_path = dl;
  dp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  auto h = downloader.add_torrent(dp);
  // As in FacadeRun, timing starts with the torrent already added and just before the peer is
  // given.
  auto t0 = SteadyClock::now();
  h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  if (!WaitFor<lt::torrent_finished_alert>(downloader, std::chrono::seconds(600))) {
    std::fprintf(stderr, "direct transfer did not complete\n");
    std::exit(1);
  }
  // "Finished" can come before the last blocks are written; the facade
  // reports completion only once they are, so wait for the same here.
  h.flush_cache();
  // This wait is part of the timed span.
  if (!WaitFor<lt::cache_flushed_alert>(downloader, std::chrono::seconds(60))) {
    std::fprintf(stderr, "direct transfer did not flush\n");
    std::exit(1);
  }
  double secs = Seconds(t0, SteadyClock::now());
  return static_cast<double>(size) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  int64_t size = mib * 1024 * 1024;
  std::string work = (fs::temp_directory_path() / "br-engine-bench").string();
  // Clears what an earlier run left, since the folder name is fixed and the failure exits above
  // skip the final removal.
  fs::remove_all(work);
  fs::create_directories(work + "/src");
  std::string src = work + "/src/payload.bin";
  std::printf("making %lld MiB of data...\n", static_cast<long long>(mib));
  MakeFile(src, size);

  auto s0 = SteadyClock::now();
  // Only the elapsed time matters, so the digest is discarded; the figure includes starting the
  // shell and the process.
  std::string cmd = "sha1sum " + src + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sha1sum failed\n");
  double sha1sum_secs = Seconds(s0, SteadyClock::now());

  double hash_secs = 0;
  // Both runs read the same source but save to separate folders, so neither finds the other's
  // data. Source and both copies exist together at the end: about 3 GiB for the default size.
  double facade = FacadeRun(work, src, size, &hash_secs);
  double direct = DirectRun(work, src, size);
  std::printf("hashing: facade %.1f MB/s (%.2f s), sha1sum %.1f MB/s (%.2f s)\n", size / hash_secs / 1e6, hash_secs,
              size / sha1sum_secs / 1e6, sha1sum_secs);
  // A ratio above 1 means the facade was faster.
  std::printf("transfer: facade %.1f MB/s, libtorrent direct %.1f MB/s, ratio %.3f\n", facade, direct,
              facade / direct);
  fs::remove_all(work);
  return 0;
}
