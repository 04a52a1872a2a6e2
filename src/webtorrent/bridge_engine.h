#pragma once
// What the WebRTC side needs of the BitTorrent engine: one narrow seam,
// implemented over libtorrent (torrentclient/lt_bridge_engine) and faked in
// tests.
// Every method is safe from any thread and never blocks on the network.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"
#include "webtorrent/ws_tracker_client.h"

namespace brindlemo::webtorrent {

class BridgeEngine {
 public:
  virtual ~BridgeEngine() = default;
  // Has the engine dial a bridge listener for the torrent (20-byte info
  // hash) as an outgoing peer: plain TCP, no encryption attempt, no uTP.
  virtual Status AddBridgedPeer(const std::string& info_hash, const std::string& ip, uint16_t port) = 0;
  // The engine's TCP listen port; 0 when it is not listening.
  virtual uint16_t ListenPort() const = 0;
  // Every announce URL of the torrent, WebSocket trackers included, tier
  // by tier; empty for a torrent the engine does not have.
  virtual std::vector<std::vector<std::string>> AnnounceList(const std::string& info_hash) const = 0;
  // The counters an announce reports; nothing for an unknown torrent.
  virtual std::optional<AnnounceStatus> TorrentStatus(const std::string& info_hash) const = 0;
};

}  // namespace brindlemo::webtorrent
