/*
 * Keeps one tracker connection for several torrents and makes WebRTC peers through it. An announce
 * first creates offering peers and gathers their descriptions in a batch, then goes out with those
 * that are ready; answers and remote offers come back through OnMessage. Once a peer's channel
 * opens, it goes to the torrent's adapter. Public calls that change state are posted to io_, and
 * transport callbacks hop there through gate_, so that state needs no lock; conns_ alone is shared
 * with other threads, under mu_. A lost connection is retried with growing delays.
 */
#include "webtorrent/ws_tracker_client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <vector>

#include "utils/log.h"

namespace brindlemo::webtorrent {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Erasing the entry destroys its timer, and the pending wait then ends with an error that the
// handler ignores.
struct WsTrackerClient::TorrentState {
  explicit TorrentState(asio::io_context& io) : announce_timer(io) {}
  std::shared_ptr<TrackerTorrent> torrent;
  asio::steady_timer announce_timer;
  milliseconds interval{0};
  // `left` of the last announce; -1 before the first.
  int64_t last_left = -1;
  // Set while an announce waits for its offers' descriptions.
  bool gathering = false;
};

// An offering peer goes from gathering to announced, answered and open; an answering one goes
// straight from connecting to open. Both leave peers_ through ClosePeer or OnPeerClosed.
struct WsTrackerClient::Peer {
  explicit Peer(asio::io_context& io) : timer(io) {}
  std::string info_hash;
  std::string offer_id;
  std::string remote_peer_id;  // answering side: the offerer
  Role role = Role::kOffer;
  std::shared_ptr<PeerConnection> connection;
  std::shared_ptr<OfferBatch> batch;  // offering side, until announced
  bool announced = false;             // offering side: the offer went out
  bool answered = false;
  bool open = false;
  asio::steady_timer timer;  // expiry of the offer or of the connecting
};

// One announce's offers, gathered before the announce goes out.
struct WsTrackerClient::OfferBatch {
  explicit OfferBatch(asio::io_context& io) : timer(io) {}
  std::string event;
  std::vector<std::string> keys;     // in creation order
  std::map<std::string, std::string> sdps;  // key -> local offer
  // Offers with neither a result nor a closed peer so far. Reaching 0 sends the announce before
  // the gather time-out.
  int outstanding = 0;
  bool sent = false;
  asio::steady_timer timer;
};

namespace {

// Raw random bytes, not printable text; LowerHex turns them into the key used in peers_ and
// conns_.
std::string RandomId() {
  std::string id(kIdLength, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), static_cast<int>(id.size()));
  return id;
}

}  // namespace

std::shared_ptr<WsTrackerClient> WsTrackerClient::Create(asio::io_context& io, std::string url, std::string peer_id,
                                                         PeerConnectionFactory& factory,
                                                         TrackerClientOptions options) {
  // The methods call shared_from_this(), which needs an owning shared_ptr. No connection is made
  // until a torrent is added.
  return std::shared_ptr<WsTrackerClient>(
      new WsTrackerClient(io, std::move(url), std::move(peer_id), factory, std::move(options)));
}

WsTrackerClient::WsTrackerClient(asio::io_context& io, std::string url, std::string peer_id,
                                 PeerConnectionFactory& factory, TrackerClientOptions options)
    : io_(io),
      url_(std::move(url)),
      peer_id_(std::move(peer_id)),
      factory_(factory),
      options_(std::move(options)),
      parsed_url_(ParseWsUrl(url_)),
      backoff_(options_.reconnect_first),
      reconnect_timer_(std::make_unique<asio::steady_timer>(io)),
      gate_(std::make_shared<PostGate>(io)) {}

WsTrackerClient::~WsTrackerClient() = default;

void WsTrackerClient::AddTorrent(const std::string& info_hash, std::shared_ptr<TrackerTorrent> torrent) {
  asio::post(io_, [self = shared_from_this(), info_hash, torrent = std::move(torrent)]() mutable {
    // A repeated info hash keeps the first adapter and sends no second "started".
    if (self->closed_ || self->torrents_.count(info_hash)) return;
    auto t = std::make_unique<TorrentState>(self->io_);
    t->torrent = std::move(torrent);
    t->interval = self->options_.default_interval;
    self->torrents_.emplace(info_hash, std::move(t));
    if (self->open_) {
      // When a connection is under way or a retry is pending, neither branch runs: OnOpen
      // announces every torrent in the table.
      self->Announce(info_hash, "started");
    } else if (!self->ws_ && !self->reconnect_pending_) {
      self->Connect();
    }
  });
}

void WsTrackerClient::TorrentCompleted(const std::string& info_hash) {
  asio::post(io_, [self = shared_from_this(), info_hash] {
    // While disconnected nothing is sent here; the "started" announce after reconnecting carries
    // the current status.
    if (self->open_ && self->torrents_.count(info_hash)) self->Announce(info_hash, "completed");
  });
}

void WsTrackerClient::RemoveTorrent(const std::string& info_hash) {
  asio::post(io_, [self = shared_from_this(), info_hash] {
    auto it = self->torrents_.find(info_hash);
    if (it == self->torrents_.end()) return;
    if (self->open_) {
      AnnounceRequest req;
      req.info_hash = info_hash;
      req.peer_id = self->peer_id_;
      auto st = it->second->torrent->Status();
      req.uploaded = st.uploaded;
      req.downloaded = st.downloaded;
      req.left = st.left;
      // Sent before the erase below, since the totals come from the torrent's entry.
      req.event = "stopped";
      self->ws_->Send(EncodeAnnounce(req));
    }
    // Must come before the peers are closed: closing the last gathering offer calls SendAnnounce,
    // which gives up when the torrent is gone. Otherwise an announce would follow the "stopped"
    // one.
    self->torrents_.erase(it);
    // Keys are collected first because ClosePeer erases from peers_, which would break the loop.
    std::vector<std::string> keys;
    for (const auto& [key, p] : self->peers_) {
      if (p->info_hash == info_hash) keys.push_back(key);
    }
    for (const auto& key : keys) self->ClosePeer(key);
  });
}

void WsTrackerClient::Close() {
  asio::post(io_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    // Cleared before the peers are closed, so that a SendAnnounce set off by ClosePeer returns
    // without using the ws_ reset below.
    self->open_ = false;
    if (self->ws_) self->ws_->Close();
    self->ws_.reset();
    self->reconnect_timer_->cancel();
    self->torrents_.clear();
    std::vector<std::string> keys;
    for (const auto& [key, p] : self->peers_) keys.push_back(key);
    for (const auto& key : keys) self->ClosePeer(key);
    // The transport may still call back; nothing of it reaches us now.
    self->gate_->Shut();
  });
}

void WsTrackerClient::storePeerConnection(const std::string& key, std::shared_ptr<PeerConnection> connection) {
  // RtcPeerConnStats reads conns_ from other threads; peers_ stays on the io thread and needs no
  // lock.
  std::lock_guard lock(mu_);
  conns_[key] = std::move(connection);
}

void WsTrackerClient::removePeerConn(const std::string& key) {
  std::lock_guard lock(mu_);
  conns_.erase(key);
}

std::map<std::string, std::string> WsTrackerClient::RtcPeerConnStats() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [key, conn] : conns_) out[key] = conn ? conn->StatsReport() : std::string();
  return out;
}

void WsTrackerClient::Connect() {
  if (closed_) return;
  // No retry is scheduled, as the URL can't change. A torrent added later comes through here again
  // and logs again.
  if (!parsed_url_.ok()) {
    utils::Log().WithField("tracker", url_).WithError(parsed_url_.error()).Warn("WebSocket tracker URL refused");
    return;
  }
  // The client owns ws_, so strong pointers in its handlers would form a cycle and keep both
  // alive.
  std::weak_ptr<WsTrackerClient> weak = shared_from_this();
  WsConnection::Handlers h;
  h.on_open = [weak] {
    if (auto self = weak.lock()) self->OnOpen();
  };
  h.on_message = [weak](std::string text) {
    if (auto self = weak.lock()) self->OnMessage(text);
  };
  h.on_closed = [weak](const Error& why) {
    if (auto self = weak.lock()) self->OnDisconnected(why);
  };
  ws_ = ConnectWebSocket(io_, *parsed_url_, options_.ws, std::move(h));
}

void WsTrackerClient::OnOpen() {
  open_ = true;
  // Only a completed handshake resets the delay; failed attempts keep doubling it.
  backoff_ = options_.reconnect_first;
  utils::Log().WithField("tracker", url_).Debug("Connected to WebSocket tracker");
  // The tracker knows nothing of this connection yet: every torrent starts
  // again.
  std::vector<std::string> hashes;
  for (const auto& [ih, t] : torrents_) hashes.push_back(ih);
  for (const auto& ih : hashes) Announce(ih, "started");
}

void WsTrackerClient::OnDisconnected(const Error& why) {
  utils::Log().WithField("tracker", url_).WithError(why).Debug("WebSocket tracker connection lost");
  // Done before closing peers: ending a batch's last offer calls SendAnnounce, which must see the
  // connection as gone.
  open_ = false;
  ws_.reset();
  // Offers sent over the lost connection can no longer be answered.
  std::vector<std::string> keys;
  for (const auto& [key, p] : peers_) {
    // Answered offers and answering peers stay, since their WebRTC connections can go on without
    // the tracker.
    if (p->role == Role::kOffer && !p->answered) keys.push_back(key);
  }
  for (const auto& key : keys) ClosePeer(key);
  for (auto& [ih, t] : torrents_) {
    t->announce_timer.cancel();
    // Otherwise the "started" announce after reconnecting would go out without offers.
    t->gathering = false;
  }
  ScheduleReconnect();
}

void WsTrackerClient::ScheduleReconnect() {
  // With no torrents left the client stays idle; the next AddTorrent finds no connection and no
  // pending retry, and connects.
  if (closed_ || torrents_.empty()) return;
  reconnect_pending_ = true;
  reconnect_timer_->expires_after(backoff_);
  // With a first delay of 1 s and a cap of 5 s, the waits are 1, 2, 4, 5 and 5 s.
  backoff_ = std::min(backoff_ * 2, options_.reconnect_cap);
  reconnect_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->reconnect_pending_ = false;
    self->Connect();
  });
}

void WsTrackerClient::Announce(const std::string& info_hash, const std::string& event) {
  auto it = torrents_.find(info_hash);
  if (it == torrents_.end() || !open_) return;
  TorrentState& t = *it->second;
  // This announce replaces the periodic one; SendAnnounce sets the timer again.
  t.announce_timer.cancel();
  auto batch = std::make_shared<OfferBatch>(io_);
  batch->event = event;
  // Unanswered offers count against both limits. With limits of 5 offers and 50 connections, 3
  // unanswered offers and 49 peers in total, room is min(2, 1) = 1. A negative result makes no
  // offers.
  int room = std::min(options_.max_offers - UnansweredOffers(info_hash),
                      options_.max_connections_per_torrent - LivePeers(info_hash));
  // A re-announce while the last one's offers are still gathering goes out
  // without offers of its own.
  if (t.gathering) room = 0;
  for (int i = 0; i < room; ++i) {
    std::string offer_id = RandomId();
    std::string key = LowerHex(offer_id);
    // If the factory fails, the announce still goes out with the offers made so far, or with none.
    if (!NewPeer(info_hash, key, offer_id, Role::kOffer, "")) break;
    peers_[key]->batch = batch;
    batch->keys.push_back(key);
    ++batch->outstanding;
  }
  if (batch->outstanding == 0) {
    SendAnnounce(info_hash, event, *batch);
    return;
  }
  t.gathering = true;
  batch->timer.expires_after(options_.gather_timeout);
  // On time-out the announce leaves with the descriptions at hand. The handler's copy of the
  // pointer keeps the batch, and the timer inside it, alive during the wait.
  batch->timer.async_wait([weak = weak_from_this(), info_hash, batch](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || batch->sent) return;
    self->SendAnnounce(info_hash, batch->event, *batch);
  });
}

void WsTrackerClient::SendAnnounce(const std::string& info_hash, const std::string& event, OfferBatch& batch) {
  // Set first, because ClosePeer below would otherwise count the batch down and send it a second
  // time.
  batch.sent = true;
  batch.timer.cancel();
  auto it = torrents_.find(info_hash);
  if (it == torrents_.end() || !open_) return;
  TorrentState& t = *it->second;
  // An announce without offers of its own leaves a gathering one be.
  if (!batch.keys.empty()) t.gathering = false;
  AnnounceRequest req;
  req.info_hash = info_hash;
  req.peer_id = peer_id_;
  auto st = t.torrent->Status();
  req.uploaded = st.uploaded;
  req.downloaded = st.downloaded;
  req.left = st.left;
  req.event = event;
  // The download finished since the last announce.
  if (req.event.empty() && t.last_left > 0 && st.left == 0) req.event = "completed";
  t.last_left = st.left;
  for (const auto& key : batch.keys) {
    auto p = peers_.find(key);
    // The peer may have closed while the others were gathering.
    if (p == peers_.end()) continue;
    auto sdp = batch.sdps.find(key);
    if (sdp == batch.sdps.end()) {
      // Not gathered in time: withdrawn before anyone saw it.
      ClosePeer(key);
      continue;
    }
    p->second->batch.reset();
    // From here on OnRemoteAnswer accepts an answer for this offer.
    p->second->announced = true;
    // An offer nobody answers is closed after this time, which frees its place for the next
    // announce.
    ArmPeerTimer(*p->second, options_.offer_timeout, key);
    req.offers.push_back({p->second->offer_id, sdp->second});
  }
  ws_->Send(EncodeAnnounce(req));
  ScheduleAnnounce(info_hash, t);
}

void WsTrackerClient::ScheduleAnnounce(const std::string& info_hash, TorrentState& t) {
  // Setting a new expiry cancels the wait in progress, so a changed interval counts from now.
  t.announce_timer.expires_after(t.interval);
  t.announce_timer.async_wait([weak = weak_from_this(), info_hash](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->Announce(info_hash, "");
  });
}

void WsTrackerClient::OnMessage(const std::string& text) {
  auto decoded = DecodeTrackerMessage(text);
  if (!decoded.ok()) {
    utils::Log().WithField("tracker", url_).WithError(decoded.error()).Debug("Tracker message ignored");
    return;
  }
  TrackerMessage& msg = *decoded;
  if (msg.failure_reason) {
    utils::Log().WithField("tracker", url_).WithField("reason", *msg.failure_reason).Warn("Tracker refused announce");
    // The announce timer is left running, so the torrent tries again at its next interval.
    return;
  }
  auto it = torrents_.find(msg.info_hash);
  if (it == torrents_.end()) return;
  if (msg.interval) {
    // Limited to one day before the conversion, so that a huge number can't overflow the
    // milliseconds; the configured range is applied after that.
    milliseconds interval = std::chrono::seconds(std::clamp<int64_t>(*msg.interval, 0, 24 * 3600));
    interval = std::clamp(interval, options_.min_interval, options_.max_interval);
    if (interval != it->second->interval) {
      it->second->interval = interval;
      // During gathering the new interval is only stored, and SendAnnounce uses it when the batch
      // goes out.
      if (!it->second->gathering) ScheduleAnnounce(msg.info_hash, *it->second);
    }
  }
  // Descriptions carrying our own peer id are skipped, so the client does not connect to itself.
  if (msg.offer && msg.offer->peer_id != peer_id_) OnRemoteOffer(msg.info_hash, *msg.offer);
  if (msg.answer && msg.answer->peer_id != peer_id_) OnRemoteAnswer(msg.info_hash, *msg.answer);
}

void WsTrackerClient::OnRemoteOffer(const std::string& info_hash, const RelayedDescription& offer) {
  std::string key = LowerHex(offer.offer_id);
  if (peers_.count(key)) return;  // a repeat, or an id that collides with ours
  if (LivePeers(info_hash) >= options_.max_connections_per_torrent) return;
  auto pc = NewPeer(info_hash, key, offer.offer_id, Role::kAnswer, offer.peer_id);
  if (!pc) return;
  // Armed before the offer is applied, so a peer that never opens a channel is closed in time. Our
  // answer leaves later, from OnLocalDescription.
  ArmPeerTimer(*peers_[key], options_.connect_timeout, key);
  if (auto st = pc->SetRemoteDescription(offer.sdp); !st.ok()) {
    utils::Log().WithField("tracker", url_).WithError(st.error()).Debug("Remote offer refused");
    ClosePeer(key);
  }
}

void WsTrackerClient::OnRemoteAnswer(const std::string& info_hash, const RelayedDescription& answer) {
  std::string key = LowerHex(answer.offer_id);
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  Peer& p = *it->second;
  // An answer counts once, for an offer we sent, and under the torrent it was made for; a repeat
  // must not disturb the connection in progress.
  if (p.role != Role::kOffer || p.info_hash != info_hash || !p.announced || p.answered) return;
  p.answered = true;
  p.remote_peer_id = answer.peer_id;
  // Replaces the offer's expiry with the time allowed for connecting.
  ArmPeerTimer(p, options_.connect_timeout, key);
  if (auto st = p.connection->SetRemoteDescription(answer.sdp); !st.ok()) {
    utils::Log().WithField("tracker", url_).WithError(st.error()).Debug("Remote answer refused");
    ClosePeer(key);
  }
}

std::shared_ptr<PeerConnection> WsTrackerClient::NewPeer(const std::string& info_hash, const std::string& key,
                                                        const std::string& offer_id, Role role,
                                                        std::string remote_peer_id) {
  // The client owns the connection through peers_, so its handlers hold the client weakly.
  std::weak_ptr<WsTrackerClient> weak = shared_from_this();
  // The transport calls these on its own thread: each hops to ours.
  PeerConnection::Handlers h;
  h.on_local_description = [weak, key, gate = gate_](Result<std::string> sdp) {
    gate->Post([weak, key, sdp = std::move(sdp)]() mutable {
      if (auto self = weak.lock()) self->OnLocalDescription(key, std::move(sdp));
    });
  };
  h.on_channel_open = [weak, key, gate = gate_](std::shared_ptr<DataChannel> channel) {
    gate->Post([weak, key, channel = std::move(channel)]() mutable {
      if (auto self = weak.lock()) {
        self->OnChannelOpen(key, std::move(channel));
      } else {
        channel->Close();
      }
    });
  };
  h.on_closed = [weak, key, gate = gate_] {
    gate->Post([weak, key] {
      if (auto self = weak.lock()) self->OnPeerClosed(key);
    });
  };
  auto pc = factory_.Create(role, std::move(h));
  if (!pc.ok()) {
    utils::Log().WithField("tracker", url_).WithError(pc.error()).Warn("Could not make a WebRTC connection");
    // Nothing has been recorded yet, so a failed creation needs no clean-up.
    return nullptr;
  }
  auto p = std::make_unique<Peer>(io_);
  p->info_hash = info_hash;
  p->offer_id = offer_id;
  p->remote_peer_id = std::move(remote_peer_id);
  p->role = role;
  p->connection = *pc;
  peers_[key] = std::move(p);
  // Recorded before any announce or answer carries it.
  storePeerConnection(key, *pc);
  return *pc;
}

void WsTrackerClient::OnLocalDescription(const std::string& key, Result<std::string> sdp) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  Peer& p = *it->second;
  if (!sdp.ok()) {
    utils::Log().WithField("tracker", url_).WithError(sdp.error()).Debug("No local WebRTC description");
  }
  if (p.role == Role::kAnswer) {
    if (!sdp.ok()) return ClosePeer(key);
    if (!open_) return ClosePeer(key);  // the offerer can no longer be reached
    ws_->Send(EncodeAnswer(p.info_hash, peer_id_, p.remote_peer_id, p.offer_id, *sdp));
    return;
  }
  auto batch = p.batch;
  // The batch has already gone out, so a late description has no announce to travel in.
  if (!batch || batch->sent) return;
  if (sdp.ok()) {
    batch->sdps[key] = std::move(*sdp);
  }
  if (--batch->outstanding == 0) SendAnnounce(p.info_hash, batch->event, *batch);
}

void WsTrackerClient::OnChannelOpen(const std::string& key, std::shared_ptr<DataChannel> channel) {
  auto it = peers_.find(key);
  // The first channel wins; another one for an open peer is closed without touching the peer.
  if (it == peers_.end() || it->second->open) {
    channel->Close();
    return;
  }
  Peer& p = *it->second;
  auto t = torrents_.find(p.info_hash);
  // The torrent may have been removed meanwhile, and an offering peer needs an accepted answer
  // before its channel counts.
  if (t == torrents_.end() || (p.role == Role::kOffer && !p.answered)) {
    channel->Close();
    ClosePeer(key);
    return;
  }
  p.open = true;
  // Left running, the timer would close the working connection. The peer stays in peers_ and keeps
  // counting towards the limit.
  p.timer.cancel();
  t->second->torrent->OnPeerChannel(key, p.role, p.connection, std::move(channel));
}

void WsTrackerClient::OnPeerClosed(const std::string& key) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  auto batch = it->second->batch;
  // Copied because the erase destroys the peer that holds it.
  std::string info_hash = it->second->info_hash;
  peers_.erase(it);
  removePeerConn(key);
  // A peer lost while gathering counts as finished, so the rest of the batch need not wait for the
  // time-out.
  if (batch && !batch->sent && --batch->outstanding == 0) SendAnnounce(info_hash, batch->event, *batch);
}

void WsTrackerClient::ClosePeer(const std::string& key) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  auto pc = it->second->connection;
  auto batch = it->second->batch;
  std::string info_hash = it->second->info_hash;
  // Removed before pc->Close(), so that a closed callback arriving later finds no entry and can't
  // count the batch down twice.
  peers_.erase(it);
  removePeerConn(key);
  pc->Close();
  if (batch && !batch->sent && --batch->outstanding == 0) SendAnnounce(info_hash, batch->event, *batch);
}

void WsTrackerClient::ArmPeerTimer(Peer& p, milliseconds after, const std::string& key) {
  // Each peer has one timer, so arming it again cancels the earlier deadline.
  p.timer.expires_after(after);
  p.timer.async_wait([weak = weak_from_this(), key](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->ClosePeer(key);
  });
}

// Counts gathering, announced, connecting and open peers alike, so offers reserve their place
// under the connection limit.
int WsTrackerClient::LivePeers(const std::string& info_hash) const {
  return static_cast<int>(
      std::count_if(peers_.begin(), peers_.end(), [&](const auto& kv) { return kv.second->info_hash == info_hash; }));
}

int WsTrackerClient::UnansweredOffers(const std::string& info_hash) const {
  return static_cast<int>(std::count_if(peers_.begin(), peers_.end(), [&](const auto& kv) {
    const Peer& p = *kv.second;
    // Includes offers still gathering, which are not announced yet but already take up room.
    return p.info_hash == info_hash && p.role == Role::kOffer && !p.answered;
  }));
}

}  // namespace brindlemo::webtorrent
