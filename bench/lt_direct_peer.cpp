// libtorrent used directly, as the yardstick of the multi-host benchmark
// (scripts/bench-managers.sh): one process seeds a file or a folder, others
// download it over TCP from that seeder and, given a tracker, from each
// other. Nothing of the program is linked.
//
//   lt_direct_peer seed PATH LISTEN_IP TORRENT_OUT [TRACKER_URL]
//       prints "READY <port> <seconds of create_torrent>", runs until killed
//   lt_direct_peer fetch TORRENT SAVE_DIR SEED_IP:PORT
//       prints "CONNECTED" at its first peer connection, exits 0 once every
//       byte is written
//
// libtorrent's default settings, except that it listens on one address,
// with DHT, LSD, UPnP and NAT-PMP off, and dials over TCP only. With a
// tracker (written into the torrent), the downloaders of a swarm announce
// there and find each other as well as the seed.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lt_direct.h"

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {

constexpr int kPieceLength = 4 * 1024 * 1024;  // what the program's plain shares use

int Seed(const std::string& path, const std::string& listen_ip, const std::string& torrent_out,
         const std::string& tracker) {
  const std::string parent = fs::absolute(path).parent_path().string();
  const auto hash_start = std::chrono::steady_clock::now();
  lt::error_code ec;
  lt::file_storage files;
  lt::add_files(files, path);
  lt::create_torrent ct(files, kPieceLength, lt::create_torrent::v1_only);
  if (!tracker.empty()) ct.add_tracker(tracker);
  lt::set_piece_hashes(ct, parent, ec);
  if (ec) {
    std::fprintf(stderr, "lt_direct_peer: hashing: %s\n", ec.message().c_str());
    return 1;
  }
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  const std::chrono::duration<double> hash_time = std::chrono::steady_clock::now() - hash_start;
  std::ofstream(torrent_out, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
  auto ti = std::make_shared<lt::torrent_info>(buf, ec, lt::from_span);
  if (ec) return 1;

  lt::session ses(brindlemo::bench::DirectSettings(listen_ip));
  if (brindlemo::bench::WaitForAlert<lt::listen_succeeded_alert>(ses, std::chrono::seconds(10)) == nullptr) return 1;
  lt::add_torrent_params p;
  p.ti = ti;
  p.save_path = parent;
  p.flags |= lt::torrent_flags::seed_mode;
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  ses.add_torrent(p, ec);
  if (ec) return 1;
  std::printf("READY %d %.3f\n", ses.listen_port(), hash_time.count());
  std::fflush(stdout);
  for (;;) {
    ses.wait_for_alert(std::chrono::seconds(1));
    std::vector<lt::alert*> alerts;
    ses.pop_alerts(&alerts);
  }
}

int Fetch(const std::string& torrent, const std::string& save_dir, const std::string& seed) {
  lt::error_code ec;
  auto ti = std::make_shared<lt::torrent_info>(torrent, ec);
  if (ec) return 1;
  auto colon = seed.rfind(':');
  lt::tcp::endpoint ep(lt::make_address(seed.substr(0, colon)), static_cast<uint16_t>(std::stoi(seed.substr(colon + 1))));
  lt::settings_pack settings = brindlemo::bench::DirectSettings("0.0.0.0");
  // peer_connect_alert (the first dial or accepted connection) marks the
  // start of the transfer.
  settings.set_int(lt::settings_pack::alert_mask,
                   settings.get_int(lt::settings_pack::alert_mask) | lt::alert_category::connect);
  lt::session ses(settings);
  lt::add_torrent_params p;
  p.ti = ti;
  p.save_path = save_dir;
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  auto h = ses.add_torrent(p, ec);
  if (ec) return 1;
  h.connect_peer(ep, {}, lt::pex_encryption);
  bool connected = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  for (bool finished = false; !finished;) {
    if (std::chrono::steady_clock::now() > until) return 2;
    ses.wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert*> alerts;
    ses.pop_alerts(&alerts);
    for (auto* a : alerts) {
      if (!connected && lt::alert_cast<lt::peer_connect_alert>(a) != nullptr) {
        connected = true;
        std::printf("CONNECTED\n");
        std::fflush(stdout);
      }
      if (lt::alert_cast<lt::torrent_finished_alert>(a) != nullptr) finished = true;
    }
  }
  // Finished can come before the last blocks are written.
  h.flush_cache();
  if (brindlemo::bench::WaitForAlert<lt::cache_flushed_alert>(ses, std::chrono::seconds(60)) == nullptr) return 3;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if ((a.size() == 4 || a.size() == 5) && a[0] == "seed") return Seed(a[1], a[2], a[3], a.size() == 5 ? a[4] : "");
  if (a.size() == 4 && a[0] == "fetch") return Fetch(a[1], a[2], a[3]);
  std::fprintf(stderr,
               "usage: lt_direct_peer seed PATH LISTEN_IP TORRENT_OUT [TRACKER_URL] | fetch TORRENT SAVE_DIR "
               "SEED_IP:PORT\n");
  return 64;
}
