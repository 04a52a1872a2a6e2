#pragma once
// Per-torrent state of the engine client shared by the torrent facade
// (application threads), the alert thread and the program's plugin (the
// engine's network thread): the cloud tokens, which peers' relayed tunnels
// are wanted, where each peer came from, which endpoints only TCP reaches,
// the pieces a storage holds back and the WebSocket trackers. Owned jointly
// by the torrent and its plugin; fields under `mu` as marked. Includes
// libtorrent; keep it out of headers that the rest of the program includes.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "torrentclient/client_shared.h"
#include "torrentclient/removal_latch.h"
#include "torrentclient/storage.h"
#include "webtorrent/lt_trackers.h"

namespace brindlemo::torrentclient {

class LtTorrent;

// How long direct connections to a peer give way once its relayed
// connection is coming or was lost.
inline constexpr auto kRelayWantedFor = std::chrono::seconds(30);

struct TorrentContext : std::enable_shared_from_this<TorrentContext> {
  using Clock = std::chrono::steady_clock;

  InfoHash ih;
  std::shared_ptr<ClientShared> client;
  bool custom_storage = false;
  std::string root_name;  // FileStorage::root_name
  std::weak_ptr<LtTorrent> torrent;
  const std::shared_ptr<RemovalLatch> removal = std::make_shared<RemovalLatch>();

  std::mutex mu;
  // Guarded by mu.
  std::string cloud_token;
  std::map<std::string, std::string> received_tokens;  // peer id -> br_token
  std::map<std::string, Clock::time_point> relay_wanted;  // peer id -> until
  std::map<std::string, std::string> sources;  // "ip:port" -> source tag
  std::set<std::string> tcp_only;  // "ip:port" never to be dialled over uTP
  std::set<int> held;              // pieces that passed but that the storage holds back
  // WebSocket trackers, kept from libtorrent, which cannot announce there.
  std::vector<webtorrent::TierUrl> ws_trackers;

  std::vector<webtorrent::TierUrl> WsTrackers() {
    std::lock_guard lock(mu);
    return ws_trackers;
  }

  bool TcpOnly(const std::string& endpoint) {
    std::lock_guard lock(mu);
    return tcp_only.count(endpoint) > 0;
  }
  std::string CloudToken() {
    std::lock_guard lock(mu);
    return cloud_token;
  }
  bool RelayWanted(const std::string& pid) {
    std::lock_guard lock(mu);
    auto it = relay_wanted.find(pid);
    if (it == relay_wanted.end()) return false;
    if (Clock::now() > it->second) {
      relay_wanted.erase(it);
      return false;
    }
    return true;
  }
};

}  // namespace brindlemo::torrentclient
