#pragma once
// Another BitTorrent client for connection tests: a libtorrent session used
// directly, with its own obfuscation policy, listening on 127.0.0.1 only and
// with DHT, local discovery, UPnP and NAT-PMP off. Owned by one test; its
// calls are made from the test's thread.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace brindlemo::torrentclient::testing {

// The bencoded metainfo of one file, in 256 KiB pieces unless told.
inline std::string MakeMetainfo(const std::string& path, int piece_size = 256 * 1024) {
  namespace lt = libtorrent;
  lt::file_storage fs;
  lt::add_files(fs, path);
  lt::create_torrent ct(fs, piece_size);
  lt::set_piece_hashes(ct, std::filesystem::path(path).parent_path().string());
  std::string out;
  lt::bencode(std::back_inserter(out), ct.generate());
  return out;
}

class StockClient {
 public:
  struct Options {
    int in_enc_policy = libtorrent::settings_pack::pe_enabled;
    int out_enc_policy = libtorrent::settings_pack::pe_enabled;
    bool outgoing_utp = true;
    std::string peer_id;             // 20 bytes; empty: libtorrent's own
    std::string outgoing_interface;  // address TCP connections come from
    int min_reconnect_time = 0;      // seconds; 0: libtorrent's own
  };

  explicit StockClient(Options o) {
    namespace lt = libtorrent;
    lt::settings_pack s;
    s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    s.set_bool(lt::settings_pack::enable_dht, false);
    s.set_bool(lt::settings_pack::enable_lsd, false);
    s.set_bool(lt::settings_pack::enable_upnp, false);
    s.set_bool(lt::settings_pack::enable_natpmp, false);
    s.set_bool(lt::settings_pack::enable_outgoing_utp, o.outgoing_utp);
    s.set_int(lt::settings_pack::in_enc_policy, o.in_enc_policy);
    s.set_int(lt::settings_pack::out_enc_policy, o.out_enc_policy);
    s.set_int(lt::settings_pack::alert_mask, 0);
    // Connections stay open when neither side wants data, as ours do.
    s.set_bool(lt::settings_pack::close_redundant_connections, false);
    if (!o.peer_id.empty()) s.set_str(lt::settings_pack::peer_fingerprint, o.peer_id);
    if (!o.outgoing_interface.empty()) s.set_str(lt::settings_pack::outgoing_interfaces, o.outgoing_interface);
    if (o.min_reconnect_time > 0) s.set_int(lt::settings_pack::min_reconnect_time, o.min_reconnect_time);
    session_ = std::make_unique<lt::session>(s);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (session_->listen_port() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int Port() const { return session_->listen_port(); }

  // Adds the torrent with its content at (seed) or for (download) `dir`.
  libtorrent::torrent_handle Add(const std::string& metainfo, const std::string& dir, bool seed) {
    namespace lt = libtorrent;
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(metainfo, lt::from_span);
    p.save_path = dir;
    p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    if (seed) p.flags |= lt::torrent_flags::seed_mode;
    return session_->add_torrent(std::move(p));
  }

  // Drops every connection from `ip` and refuses new ones while `blocked`.
  void Block(const std::string& ip, bool blocked) {
    namespace lt = libtorrent;
    lt::ip_filter filter;
    if (blocked) filter.add_rule(lt::make_address(ip), lt::make_address(ip), lt::ip_filter::blocked);
    session_->set_ip_filter(filter);
  }

  static bool WaitSeeding(const libtorrent::torrent_handle& h, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (h.status({}).is_seeding) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::unique_ptr<libtorrent::session> session_;
};

}  // namespace brindlemo::torrentclient::testing
