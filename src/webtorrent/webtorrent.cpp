/*
 * Runs the WebTorrent side of the engine on one io_context thread. AddTorrent takes the WebSocket
 * trackers from the engine's announce list, makes or reuses a client for each URL and registers a
 * TorrentAdapter with it. When a client opens a peer channel, the adapter passes it to the bridge
 * under the torrent's info hash. Callers' threads share the client and announce tables under mu_,
 * and Close() shuts the clients, then the bridge, then the loop.
 */
#include "webtorrent/webtorrent.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <set>

#include "utils/log.h"

namespace brindlemo::webtorrent {

// A torrent as its tracker clients see it: status from the engine, open
// channels to the bridge.
class WebTorrent::TorrentAdapter : public TrackerTorrent {
 public:
  TorrentAdapter(std::string info_hash, BridgeEngine& engine, std::shared_ptr<Bridge> bridge)
      : info_hash_(std::move(info_hash)), engine_(engine), bridge_(std::move(bridge)) {}

  // An info hash for which the engine returns no status reports a default AnnounceStatus, so
  // callers need no check.
  AnnounceStatus Status() const override { return engine_.TorrentStatus(info_hash_).value_or(AnnounceStatus{}); }

  void OnPeerChannel(const std::string& key, Role role, std::shared_ptr<PeerConnection> connection,
                     std::shared_ptr<DataChannel> channel) override {
    bridge_->Attach(info_hash_, key, role, std::move(connection), std::move(channel));
  }

 private:
  const std::string info_hash_;
  BridgeEngine& engine_;  // kept alive by the WebTorrent's owner
  const std::shared_ptr<Bridge> bridge_;
};

WebTorrent::WebTorrent(BridgeEngine& engine, PeerConnectionFactory& factory, std::string peer_id,
                       WebTorrentOptions options)
    : engine_(engine),
      factory_(factory),
      peer_id_(std::move(peer_id)),
      options_(std::move(options)),
      work_(io_.get_executor()),
      bridge_(Bridge::Create(io_, engine, LoopbackPool::Create(), options_.bridge)) {
  // Started in the body, when every member is constructed, including those declared after thread_.
  // work_ keeps run() from returning while nothing is queued.
  thread_ = std::thread([this] {
    try {
      io_.run();
    } catch (const std::exception& e) {
      utils::Log().Errorf("WebTorrent thread failed: {}", e.what());
    }
  });
}

WebTorrent::~WebTorrent() { Close(); }

void WebTorrent::AddTorrent(const std::string& info_hash) {
  std::vector<std::string> urls;
  std::set<std::string> seen;
  for (const auto& tier : engine_.AnnounceList(info_hash)) {
    for (const auto& url : tier) {
      // The set drops URLs repeated across tiers, while the vector keeps the announce list's
      // order.
      if (IsWebSocketTracker(url) && seen.insert(url).second) urls.push_back(url);
    }
  }
  if (urls.empty()) return;
  auto adapter = std::make_shared<TorrentAdapter>(info_hash, engine_, bridge_);
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto& announced = announced_[info_hash];
  for (const auto& url : urls) {
    // A repeated call adds only what is new: with A announced and a list of A and B, just B gets
    // the torrent.
    if (std::find(announced.begin(), announced.end(), url) != announced.end()) continue;
    auto& client = clients_[url];
    if (!client) client = WsTrackerClient::Create(io_, url, peer_id_, factory_, options_.tracker);
    client->AddTorrent(info_hash, adapter);
    announced.push_back(url);
  }
}

void WebTorrent::TorrentCompleted(const std::string& info_hash) {
  std::lock_guard lock(mu_);
  auto it = announced_.find(info_hash);
  if (it == announced_.end()) return;
  // The lookup finds a client, because a URL enters announced_ only after its client is in the
  // table and clients are not erased.
  for (const auto& url : it->second) clients_[url]->TorrentCompleted(info_hash);
}

void WebTorrent::RemoveTorrent(const std::string& info_hash) {
  std::lock_guard lock(mu_);
  auto it = announced_.find(info_hash);
  if (it == announced_.end()) return;
  for (const auto& url : it->second) clients_[url]->RemoveTorrent(info_hash);
  announced_.erase(it);
}

PeerConnStats WebTorrent::GetWebRtcPeerConnStats() const {
  std::lock_guard lock(mu_);
  PeerConnStats out;
  for (const auto& [url, client] : clients_) out[url] = client->RtcPeerConnStats();
  return out;
}

void WebTorrent::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set under the lock, so a later AddTorrent can't make a client that nobody would close.
    closed_ = true;
    for (auto& [url, client] : clients_) client->Close();
  }
  bridge_->Close();
  // The closes above are queued ahead of the stop, so they have run when
  // the thread ends; completions they leave behind (aborted reads, timers)
  // are dropped with the io_context.
  boost::asio::post(io_, [this] { io_.stop(); });
  if (thread_.joinable()) thread_.join();
}

}  // namespace brindlemo::webtorrent
