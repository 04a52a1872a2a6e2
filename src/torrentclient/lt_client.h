#pragma once
// The engine client on libtorrent-rasterbar 2.0: the session with the
// program's settings and plugin (BrSessionPlugin), one alert thread that
// routes alerts to the torrents (LtTorrent), the uTP fallback of outgoing
// connections and the relay client's tunnel addresses.
//
// Made by CreateTorrentClient and owned through the Client facade, which
// is safe from any thread. Includes libtorrent; keep it out of headers
// that the rest of the program includes.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "torrentclient/client_shared.h"
#include "torrentclient/engine_log.h"
#include "torrentclient/lt_torrent.h"
#include "torrentclient/removal_latch.h"
#include "torrentclient/torrent_client.h"
#include "torrentclient/torrent_context.h"
#include "torrentclient/utp_fallback.h"
#include "utils/sync.h"
#include "torrentclient/lt_bridge_engine.h"

namespace brindlemo::torrentclient {

class LtClient final : public Client, public std::enable_shared_from_this<LtClient> {
 public:
  LtClient(EngineConfig config, std::string peer_id);

  ~LtClient() override { (void)Close(); }

  Status Start();
  Result<std::shared_ptr<Torrent>> AddTorrent(std::string_view metainfo, const StorageChoice& storage) override;
  Result<std::shared_ptr<Torrent>> AddMagnet(std::string_view magnet, const StorageChoice& storage) override;
  std::shared_ptr<Torrent> FindTorrent(const InfoHash& ih) const override;
  std::vector<std::shared_ptr<Torrent>> Torrents() const override;

  std::string PeerId() const override { return peer_id_; }

  void SetRelayAddress(const std::string& ip, bool relayed) override;
  int ListenPort() const override;
  Status Close() override;

  const std::vector<IceServer>& IceServers() const { return ice_servers_; }

  // Takes a torrent out of the session and closes it (LtTorrent::Drop).
  void Remove(const std::shared_ptr<LtTorrent>& t);

  // Any thread: a peer only uTP reaches is dialled by the alert thread
  // (within its 200 ms wait), which owns the switch for outgoing uTP.
  void DialOverUtp(lt::torrent_handle h, const lt::tcp::endpoint& ep);

 private:
  struct Prepared {
    std::shared_ptr<TorrentContext> ctx;
    bool part_files = false;
    bool read_only = false;
    std::vector<bool> written;
    std::vector<bool> final_named;  // per file: keeps its final name while the rest downloads
  };

  Result<Prepared> Prepare(lt::add_torrent_params& p, const InfoHash& ih, const StorageChoice& storage,
                           const lt::torrent_info* ti);

  Result<std::shared_ptr<Torrent>> AddPrepared(lt::add_torrent_params p, const InfoHash& ih,
                                               const StorageChoice& storage,
                                               std::shared_ptr<lt::torrent_info const> ti, Prepared prep,
                                               std::string magnet_name);

  void MergeMagnet(const std::shared_ptr<Torrent>& t, const lt::add_torrent_params& p);
  std::shared_ptr<LtTorrent> ByHandle(const lt::torrent_handle& h);

  // Alert thread: routes the engine's alerts to the torrents and the log.
  void AlertLoop();
  void LogAlert(const std::string& kind, const std::string& event, const std::string& msg, EngineLevel level);
  void HandleAlert(lt::alert* a);
  void OnPeerClosed(const lt::peer_disconnected_alert& pd);

  // A TCP dial failed: the peer is dialled again over uTP, when uTP is
  // allowed and the peer is not one reached over TCP only. A refused dial
  // reached the host, where nothing listens on that port: uTP would not
  // fare better, and the fallback would only switch uTP on for nothing.
  void TryUtpFallback(const lt::peer_disconnected_alert& pd);
  void StartUtpDials();
  void SetOutgoingUtp(bool on);

  EngineConfig config_;
  const std::string peer_id_;
  std::shared_ptr<ClientShared> shared_;
  std::unique_ptr<EngineLogHandler> log_handler_;
  std::vector<IceServer> ice_servers_;
  std::unique_ptr<lt::session> ses_;
  // The WebRTC side's view of this client; outlives shared_->webtorrent's Close.
  std::unique_ptr<LtBridgeEngine> bridge_engine_;
  std::thread alert_thread_;
  std::atomic<bool> stop_alerts_{false};
  // Alert thread only: the uTP fallback of outgoing connections, and whether
  // outgoing uTP is on for it now.
  UtpFallback utp_fallback_{std::chrono::minutes(3)};
  bool outgoing_utp_on_ = false;
  std::mutex utp_dials_mu_;
  // Guarded by utp_dials_mu_: peers to dial over uTP on the alert thread.
  std::vector<std::pair<lt::torrent_handle, lt::tcp::endpoint>> utp_dials_;
  Notification listening_;
  int listen_failures_ = 0;  // alert thread only
  std::mutex add_mu_;        // one add at a time, so add-or-get is exact

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<InfoHash, std::shared_ptr<LtTorrent>> torrents_;
  std::map<lt::torrent_handle, std::shared_ptr<LtTorrent>> by_handle_;
  std::vector<std::weak_ptr<RemovalLatch>> removing_;  // removed, maybe not yet released
  int listen_port_ = 0;
  std::string listen_error_;
  bool closed_ = false;
};

}  // namespace brindlemo::torrentclient
