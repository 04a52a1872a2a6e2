#pragma once
// A client of one WebSocket tracker (one per tracker URL), shared by every
// torrent announced there. It announces each torrent with WebRTC offers,
// applies the answers the tracker relays, answers remote peers' offers,
// and hands every data channel that opens to its torrent. It keeps the
// table of its live peer connections by connection key (the offer id in
// lower-case hex) for the statistics.
//
// Owned through a shared_ptr by the tracker-client table. Every public
// method is safe from any thread; the work runs on the given io_context,
// which must be run by exactly one thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "webtorrent/post_gate.h"
#include "webtorrent/rtc.h"
#include "webtorrent/tracker_protocol.h"
#include "webtorrent/ws_connection.h"

namespace brindlemo::webtorrent {

// The counters an announce reports, from the torrent's status.
struct AnnounceStatus {
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  int64_t left = 0;
};

// What the tracker client needs of one torrent. Called on the client's
// io_context thread.
class TrackerTorrent {
 public:
  virtual ~TrackerTorrent() = default;
  virtual AnnounceStatus Status() const = 0;
  // A data channel to a remote peer opened. The receiver owns both from
  // here on and closes the connection when done with it.
  virtual void OnPeerChannel(const std::string& key, Role role, std::shared_ptr<PeerConnection> connection,
                             std::shared_ptr<DataChannel> channel) = 0;
};

struct TrackerClientOptions {
  // Offers made per announce; also the most unanswered offers a torrent
  // has out at one time.
  int max_offers = 10;
  // Live WebRTC connections per torrent (offered, answering and open),
  // within the engine's own per-torrent connection limit.
  int max_connections_per_torrent = 200;
  // An offer nobody answered by then is withdrawn.
  std::chrono::milliseconds offer_timeout{std::chrono::seconds(50)};
  // From the answer (ours or the remote one) until the data channel opens.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // How long to wait for the WebRTC stack to gather an offer's candidates.
  std::chrono::milliseconds gather_timeout{std::chrono::seconds(10)};
  // Re-announce period until the tracker names one; the tracker's
  // `interval` is kept within [min_interval, max_interval].
  std::chrono::milliseconds default_interval{std::chrono::seconds(120)};
  std::chrono::milliseconds min_interval{std::chrono::seconds(15)};
  std::chrono::milliseconds max_interval{std::chrono::hours(1)};
  // Reconnect back-off doubles from the first to the cap.
  std::chrono::milliseconds reconnect_first{std::chrono::seconds(1)};
  std::chrono::milliseconds reconnect_cap{std::chrono::seconds(60)};
  WsOptions ws;
};

class WsTrackerClient : public std::enable_shared_from_this<WsTrackerClient> {
 public:
  // `peer_id` is the engine's 20-byte peer id. `factory` must outlive the
  // client's Close().
  static std::shared_ptr<WsTrackerClient> Create(boost::asio::io_context& io, std::string url, std::string peer_id,
                                                 PeerConnectionFactory& factory, TrackerClientOptions options);
  ~WsTrackerClient();

  const std::string& Url() const { return url_; }

  // Starts announcing the torrent ("started", with offers), connecting
  // first if need be. `info_hash` is 20 raw bytes.
  void AddTorrent(const std::string& info_hash, std::shared_ptr<TrackerTorrent> torrent);
  // Announces "completed" now. Without this call, the first periodic
  // announce after the torrent's `left` fell to 0 says "completed".
  void TorrentCompleted(const std::string& info_hash);
  // Announces "stopped" and closes the torrent's connections.
  void RemoveTorrent(const std::string& info_hash);
  // Closes the tracker connection and every peer connection. No handler
  // of the client runs once the io_context has run the close.
  void Close();

  // The statistics table, guarded by mu_.
  void storePeerConnection(const std::string& key, std::shared_ptr<PeerConnection> connection);
  void removePeerConn(const std::string& key);
  // Connection key -> statistics report (empty for a closed connection).
  std::map<std::string, std::string> RtcPeerConnStats() const;

 private:
  struct TorrentState;
  struct Peer;
  struct OfferBatch;

  WsTrackerClient(boost::asio::io_context& io, std::string url, std::string peer_id, PeerConnectionFactory& factory,
                  TrackerClientOptions options);

  // All below run on the io_context thread.
  void Connect();
  void OnOpen();
  void OnMessage(const std::string& text);
  void OnDisconnected(const Error& why);
  void ScheduleReconnect();
  void Announce(const std::string& info_hash, const std::string& event);
  void SendAnnounce(const std::string& info_hash, const std::string& event, OfferBatch& batch);
  void ScheduleAnnounce(const std::string& info_hash, TorrentState& t);
  void OnRemoteOffer(const std::string& info_hash, const RelayedDescription& offer);
  void OnRemoteAnswer(const std::string& info_hash, const RelayedDescription& answer);
  std::shared_ptr<PeerConnection> NewPeer(const std::string& info_hash, const std::string& key,
                                          const std::string& offer_id, Role role, std::string remote_peer_id);
  void OnLocalDescription(const std::string& key, Result<std::string> sdp);
  void OnChannelOpen(const std::string& key, std::shared_ptr<DataChannel> channel);
  void OnPeerClosed(const std::string& key);
  void ClosePeer(const std::string& key);
  void ArmPeerTimer(Peer& p, std::chrono::milliseconds after, const std::string& key);
  int LivePeers(const std::string& info_hash) const;
  int UnansweredOffers(const std::string& info_hash) const;

  boost::asio::io_context& io_;
  const std::string url_;
  const std::string peer_id_;
  PeerConnectionFactory& factory_;  // kept alive by the owner of the table
  const TrackerClientOptions options_;

  // Only on the io_context thread.
  Result<WsUrl> parsed_url_;
  std::shared_ptr<WsConnection> ws_;
  bool open_ = false;
  bool closed_ = false;
  bool reconnect_pending_ = false;
  std::chrono::milliseconds backoff_;
  std::unique_ptr<boost::asio::steady_timer> reconnect_timer_;
  // What the transport's callbacks post through (safe from any thread).
  const std::shared_ptr<PostGate> gate_;
  std::map<std::string, std::unique_ptr<TorrentState>> torrents_;  // by info hash
  std::map<std::string, std::unique_ptr<Peer>> peers_;             // by connection key

  // The statistics table.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PeerConnection>> conns_;  // guarded by mu_
};

}  // namespace brindlemo::webtorrent
