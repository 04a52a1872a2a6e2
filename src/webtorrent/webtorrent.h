#pragma once
// WebRTC peers for the engine: the table of WebSocket tracker clients (one
// per tracker URL, shared by every torrent announced there) and the bridge
// that makes their data channels engine peers. All of it runs on one
// thread of its own, started here; nothing of it exists when WebTorrent is
// off (the engine then makes no WebTorrent object at all).
//
// Owned by the engine client. Every method is safe from any thread.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webtorrent/bridge.h"
#include "webtorrent/bridge_engine.h"
#include "webtorrent/rtc.h"
#include "webtorrent/ws_tracker_client.h"

namespace brindlemo::webtorrent {

// Tracker URL -> connection key -> statistics report (JSON text, empty for
// a closed connection).
using PeerConnStats = std::map<std::string, std::map<std::string, std::string>>;

struct WebTorrentOptions {
  TrackerClientOptions tracker;
  BridgeOptions bridge;
};

class WebTorrent {
 public:
  // `engine` and `factory` must outlive Close(). `peer_id` is the engine's.
  WebTorrent(BridgeEngine& engine, PeerConnectionFactory& factory, std::string peer_id,
             WebTorrentOptions options = {});
  ~WebTorrent();  // Close()

  // Announces the torrent (20-byte info hash) to every WebSocket tracker
  // of its announce list not announced to yet; call again when trackers
  // were added.
  void AddTorrent(const std::string& info_hash);
  void TorrentCompleted(const std::string& info_hash);
  void RemoveTorrent(const std::string& info_hash);

  // The statistics of every tracker client's connections.
  PeerConnStats GetWebRtcPeerConnStats() const;
  // The connection key of the bridged peer at this loopback address.
  std::optional<std::string> KeyOf(const std::string& address) const { return bridge_->KeyOf(address); }
  // Closes every tracker client and bridged connection and ends the
  // thread. Safe to call twice.
  void Close();

 private:
  class TorrentAdapter;

  BridgeEngine& engine_;            // kept alive by the owner
  PeerConnectionFactory& factory_;  // kept alive by the owner
  const std::string peer_id_;
  const WebTorrentOptions options_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<Bridge> bridge_;
  std::thread thread_;

  mutable std::mutex mu_;
  // Guarded by mu_: the table of tracker clients, and which torrent
  // announces where.
  std::map<std::string, std::shared_ptr<WsTrackerClient>> clients_;
  std::map<std::string, std::vector<std::string>> announced_;  // info hash -> tracker URLs
  bool closed_ = false;
};

}  // namespace brindlemo::webtorrent
