#pragma once
// Making the one engine client of the process: its configuration, the TURN
// provider seam for the ICE list, the peer-connection record handed to
// close callbacks, and CreateTorrentClient (libtorrent-backed).
//
// Owned by the engine package. CreateTorrentClient may be called from any
// thread; the returned client is the facade of engine.h. No libtorrent
// types appear here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "torrentclient/engine.h"
#include "torrentclient/ice_list.h"
#include "torrentclient/storage.h"
#include "utils/flush_window.h"
#include "utils/result.h"
#include "webtorrent/rtc.h"

namespace brindlemo::torrentclient {

// What the engine knows of one peer connection when it reports it.
struct PeerConnInfo {
  std::string peer_id;      // 20 raw bytes
  std::string network;      // "tcp" or "utp"
  std::string discovery;    // how the peer was found: "tracker", "incoming", "dht", "pex", "lsd", "direct"
  std::string remote_addr;  // "ip:port"; empty when the connection has none
  std::string info_hash;    // 40 lower-case hex digits; empty when no torrent
  int pieces_announced = 0;  // pieces the peer said it has
  int torrent_pieces = 0;    // pieces of the connection's torrent (0 before its info)
};

using PeerCloseCallback = std::function<void(const PeerConnInfo&)>;

// Settings that tests and the application choose beyond CreateTorrentClient's
// arguments. The defaults are the program's (live) behaviour.
struct EngineOptions {
  // Interfaces the engine listens on; "%d" in each is replaced by the port.
  std::vector<std::string> listen_addresses = {"0.0.0.0", "[::]"};
  // UPnP and NAT-PMP. Tests turn them off. (Local peer discovery is
  // always off.)
  bool enable_upnp = true;
  bool enable_natpmp = true;
  // Transports for outgoing connections, and whether incoming uTP is taken
  // (incoming TCP always is).
  bool outgoing_tcp = true;
  bool outgoing_utp = true;
  bool incoming_utp = true;
  // The address outgoing TCP connections come from; empty: the system's
  // choice. Engines on one machine that must look like separate hosts
  // (tests) each take a loopback address of their own.
  std::string outgoing_address;
  // Drop web seeds and peer addresses of magnet links that point at this
  // machine or its link (loopback, unspecified, link-local).
  bool drop_local_magnet_addresses = true;
  // Refuse tracker requests to loopback addresses whose path is not
  // "/announce" (and the web seed rules that go with it). Off only where
  // the service itself runs on this machine.
  bool ssrf_mitigation = true;
  // The process-wide piece-completion store (may be null: nothing remembered).
  std::shared_ptr<PieceCompletionStore> piece_completion;
  // Worker threads for caller-supplied storages (and the final flush of
  // plain files). An encrypted share's pieces are each sealed (seeding), or
  // hashed, opened and written (downloading), on one of them, a millisecond
  // or more per MiB: with two, a seeder's block reads waited 9-10 ms on
  // average, with four 6-7 ms.
  int storage_workers = 4;
  // Flushes one file of a plain download to the disk, given its path; null:
  // open it and fdatasync. Tests put a failing one in its place.
  std::function<Status(const std::string& path)> flush_file;
  // Bytes a plain download writes between two flushes of its files; past
  // two of them unflushed its peers pause (smaller in tests).
  std::int64_t plain_flush_window = utils::FlushWindow::kDefaultWindow;
  // Upload limit of each torrent in bytes per second (0: none). It holds for
  // peers on loopback too, so tests can keep a transfer going long enough
  // to interrupt it.
  int torrent_upload_limit = 0;
  // Hosts of the public STUN servers in the first ICE entry.
  std::vector<std::string> stun_hosts = DefaultStunHosts();
};

struct EngineConfig {
  std::string peer_id;  // 20 bytes "brnd"+16; empty: a new random one
  int listen_port = 0;
  std::string app_name;
  bool engine_debug = false;
  TurnConfigProvider* turn_provider = nullptr;  // may be null: no TURN servers
  bool disable_webtorrent = false;
  bool disable_dht = false;
  bool disable_encryption = false;
  StorageChoice default_storage;  // storage for torrents added without one
  std::vector<PeerCloseCallback> close_callbacks;
  EngineOptions options;
  // The WebRTC transport's connections for peers found through WebSocket
  // trackers. Without one, or with WebTorrent off, no tracker connection
  // is made and no WebRTC thread started.
  std::shared_ptr<webtorrent::PeerConnectionFactory> webrtc;
};

// The libtorrent client with the engine's settings; the engine's start-up
// error when it cannot start.
Result<std::shared_ptr<Client>> CreateTorrentClient(EngineConfig config);

// The same with the application's arguments in their usual order; the
// other options keep their defaults.
Result<std::shared_ptr<Client>> CreateTorrentClient(const std::string& peer_id, int listen_port,
                                                    const std::string& app_name, bool engine_debug,
                                                    TurnConfigProvider* turn_provider, bool disable_webtorrent,
                                                    bool disable_dht, bool disable_encryption,
                                                    StorageChoice default_storage,
                                                    std::vector<PeerCloseCallback> close_callbacks,
                                                    std::shared_ptr<PieceCompletionStore> piece_completion);

// The ICE servers the client was configured with (for the WebRTC transport
// to come); empty for a client not made by CreateTorrentClient.
std::vector<IceServer> EngineIceServers(const Client& client);

// "brnd" followed by 16 random letters and digits.
std::string NewPeerId();

}  // namespace brindlemo::torrentclient
