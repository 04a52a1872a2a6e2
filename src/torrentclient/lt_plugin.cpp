#include "torrentclient/lt_plugin.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>

#include <string>
#include <vector>

#include "torrentclient/duplicate_connection.h"
#include "torrentclient/lt_addresses.h"
#include "torrentclient/lt_torrent.h"
#include "torrentclient/outgoing_rules.h"
#include "torrentclient/peer_close.h"
#include "torrentclient/piece_records.h"
#include "torrentclient/torrent_context.h"
#include "utils/text.h"

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

namespace {

using Clock = TorrentContext::Clock;

std::string DiscoveryName(lt::peer_source_flags_t src) {
  if (src & lt::peer_info::tracker) return "tracker";
  if (src & lt::peer_info::dht) return "dht";
  if (src & lt::peer_info::pex) return "pex";
  if (src & lt::peer_info::lsd) return "lsd";
  if (src & lt::peer_info::resume_data) return "resume_data";
  if (src & lt::peer_info::incoming) return "incoming";
  return "direct";
}

class BrPeerPlugin;

// Network-thread state of one torrent's plugin.
class BrTorrentPlugin final : public lt::torrent_plugin, public std::enable_shared_from_this<BrTorrentPlugin> {
 public:
  explicit BrTorrentPlugin(std::shared_ptr<TorrentContext> ctx)
      : ctx_(std::move(ctx)), outgoing_(ctx_->client->obfuscate_outgoing) {}

  std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& pc) override;
  void on_piece_pass(lt::piece_index_t p) override { OnPiecePassed(ctx_, static_cast<int>(p)); }
  void on_piece_failed(lt::piece_index_t p) override { OnPieceFailed(ctx_, static_cast<int>(p)); }
  void tick() override;

  // A connection finished its handshake: settles it against the other
  // connections to the same peer (NewConnectionPreferred), closing those
  // it replaces. Returns false when `self` must go.
  //
  // libtorrent compares peer ids first, at the handshake and before any
  // plugin runs, and keeps one of two connections by direction alone; it
  // offers plugins no veto there. So this sees the pairs libtorrent left:
  // a connection while the peer's relayed tunnel is wanted, and races.
  bool PreferCheck(BrPeerPlugin* self);

  // A relayed connection is closing with `ec`. When it was lost rather
  // than closed on purpose (the network or the other side ended it, it
  // went quiet, or the engine closed it as a duplicate of another one to
  // the same peer id, which libtorrent settles by direction before any
  // plugin sees the pair), the direct connections to the peer give way
  // again while its tunnel is open, and a connection this side dialled is
  // dialled again over uTP (OutgoingRules).
  void RelayedClosing(const BrPeerPlugin& closing, const lt::error_code& ec);

  const std::shared_ptr<TorrentContext>& ctx() const { return ctx_; }
  OutgoingRules& outgoing() { return outgoing_; }

 private:
  std::shared_ptr<TorrentContext> ctx_;
  // Network thread only.
  std::vector<std::weak_ptr<BrPeerPlugin>> peers_;
  OutgoingRules outgoing_;

  void RedialRelayed(const std::vector<lt::tcp::endpoint>& due);
  // A new connection came in through the tunnel at `remote`: the far side
  // dials a tunnel only when it holds no connection through it, so an
  // older incoming one from there is a stale half the far side lost, and
  // would make the engine refuse the new one as a duplicate.
  void ReplaceStaleRelayed(const lt::tcp::endpoint& remote);
};

class BrPeerPlugin final : public lt::peer_plugin {
 public:
  BrPeerPlugin(lt::peer_connection_handle pc, std::weak_ptr<BrTorrentPlugin> tp, std::shared_ptr<TorrentContext> ctx)
      : pc_(std::move(pc)), tp_(std::move(tp)), ctx_(std::move(ctx)) {
    relayed_ = ctx_->client->IsRelayAddress(pc_.remote().address());
    outgoing_ = pc_.is_outgoing();
  }

  lt::string_view type() const override { return "brindlemo"; }

  void add_handshake(lt::entry& h) override {
    std::string token = ctx_->CloudToken();
    if (!token.empty()) h["br_token"] = token;
  }

  bool on_extension_handshake(lt::bdecode_node const& n) override {
    // Every peer is accepted whatever its token; it is only kept.
    if (n.type() == lt::bdecode_node::dict_t) {
      auto tok = n.dict_find_string_value("br_token");
      if (!tok.empty() && !pid_.empty()) {
        std::lock_guard lock(ctx_->mu);
        ctx_->received_tokens[pid_] = std::string(tok);
      }
    }
    return true;
  }

  bool on_handshake(lt::span<char const>) override {
    const lt::peer_id& id = pc_.pid();
    pid_.assign(id.data(), id.size());
    lt::peer_info pi;
    pc_.get_peer_info(pi);
    const lt::address remote = pc_.remote().address();
    traits_ = ConnectionTraits{relayed_, pc_.is_outgoing(), (pi.flags & lt::peer_info::utp_socket) != 0,
                               remote.is_v6() && !remote.to_v6().is_v4_mapped()};
    PeerConnInfo info = Describe();
    auto entry = Fields(info);
    entry.WithField("info_hash", ctx_->ih.Hex())
        .WithField("event", "peer_handshake_completed")
        .Debug("Peer handshake completed");
    {
      std::lock_guard lock(ctx_->client->peers_mu);
      ctx_->client->added.insert(this);
    }
    entry.WithField("event", "peer_connected").Info("Peer connected");
    if (wrong_transport_) {
      // Dialled over uTP where only TCP will do; redialled over TCP.
      if (auto tp = tp_.lock()) {
        tp->outgoing().CloseForTcp(pc_);
      } else {
        pc_.disconnect(lt::errors::torrent_aborted, lt::operation_t::bittorrent);
      }
      return true;
    }
    if (auto tp = tp_.lock()) {
      if (!tp->PreferCheck(this)) {
        Close(ExistingConnectionPreferred());
      }
    }
    return true;
  }

  void on_disconnect(lt::error_code const& ec) override {
    if (relayed_) {
      if (auto tp = tp_.lock()) tp->RelayedClosing(*this, ec);
    }
    auto shared = ctx_->client;
    bool handshaken;
    {
      std::lock_guard lock(shared->peers_mu);
      handshaken = shared->added.erase(this) != 0;
    }
    if (!handshaken) {
      if (auto tp = tp_.lock(); tp && outgoing_) tp->outgoing().HandshakeFailed(pc_);
      return;
    }
    PeerConnInfo info = Describe();
    Fields(info).WithField("event", "peer_disconnected").Info("Peer disconnected");
    for (const auto& cb : shared->close_callbacks) {
      if (!cb) continue;
      shared->RunTask([cb, info] { cb(info); });
    }
  }

  // Closes the connection for a rule of this program.
  void Close(const lt::error_code& ec) { pc_.disconnect(ec, lt::operation_t::bittorrent); }

  void CloseAtHandshake() { wrong_transport_ = true; }
  const std::string& pid() const { return pid_; }
  // Carried by one of the relay client's tunnels.
  bool relayed() const { return relayed_; }
  bool outgoing() const { return outgoing_; }
  // Known once the handshake is done.
  const ConnectionTraits& Traits() const { return traits_; }
  lt::peer_connection_handle& handle() { return pc_; }
  const lt::peer_connection_handle& handle() const { return pc_; }

 private:
  PeerConnInfo Describe() const {
    PeerConnInfo info;
    info.peer_id = pid_;
    lt::peer_info pi;
    pc_.get_peer_info(pi);
    info.network = (pi.flags & lt::peer_info::utp_socket) ? "utp" : "tcp";
    info.discovery = DiscoveryName(pi.source);
    info.remote_addr = EndpointText(pc_.remote());
    info.info_hash = ctx_->ih.Hex();
    info.pieces_announced = pi.pieces.count();
    info.torrent_pieces = pi.pieces.size();
    return info;
  }

  utils::Entry Fields(const PeerConnInfo& info) const {
    auto e = ctx_->client->log.WithField("peer_id", HexString(info.peer_id))
                 .WithField("network", info.network)
                 .WithField("discovery", info.discovery);
    if (!info.remote_addr.empty()) e = e.WithField("remote_addr", info.remote_addr);
    return e.WithField("info_hash", info.info_hash);
  }

  lt::peer_connection_handle pc_;
  std::weak_ptr<BrTorrentPlugin> tp_;
  std::shared_ptr<TorrentContext> ctx_;
  // Network thread only.
  std::string pid_;
  bool relayed_ = false;
  bool outgoing_ = false;
  ConnectionTraits traits_;
  bool wrong_transport_ = false;
};

std::shared_ptr<lt::peer_plugin> BrTorrentPlugin::new_connection(lt::peer_connection_handle const& pc) {
  auto p = std::make_shared<BrPeerPlugin>(pc, weak_from_this(), ctx_);
  if (p->relayed() && !pc.is_outgoing()) ReplaceStaleRelayed(pc.remote());
  peers_.push_back(p);
  if (outgoing_.OnNewConnection(pc, ctx_->TcpOnly(EndpointText(pc.remote())))) p->CloseAtHandshake();
  return p;
}

bool BrTorrentPlugin::PreferCheck(BrPeerPlugin* self) {
  std::erase_if(peers_, [](const std::weak_ptr<BrPeerPlugin>& w) { return w.expired(); });
  // While the peer's relayed tunnel opens, direct connections to it wait.
  if (!self->relayed() && ctx_->RelayWanted(self->pid())) return false;
  const ConnectionTraits mine = self->Traits();
  std::vector<std::shared_ptr<BrPeerPlugin>> replaced;
  for (auto& w : peers_) {
    auto p = w.lock();
    if (!p || p.get() == self || p->pid() != self->pid() || p->handle().is_disconnecting()) continue;
    if (!NewConnectionPreferred(p->Traits(), mine, self->pid(), ctx_->client->local_peer_id)) return false;
    replaced.push_back(std::move(p));
  }
  for (auto& p : replaced) p->Close(ExistingConnectionPreferred());
  return true;
}

// Whether a relayed connection that closed with `ec` was lost rather than
// closed on purpose by this program or its engine.
bool RelayedConnectionLost(const lt::error_code& ec) {
  // The program never closes a relayed connection with the first; the
  // others mean the connection went quiet.
  if (ec == lt::errors::duplicate_peer_id || ec == lt::errors::timed_out || ec == lt::errors::timed_out_inactivity ||
      ec == lt::errors::timed_out_no_handshake) {
    return true;
  }
  return !DescribePeerClose(ec, lt::operation_t::unknown, lt::close_reason_t::none).by_us;
}

void BrTorrentPlugin::ReplaceStaleRelayed(const lt::tcp::endpoint& remote) {
  std::vector<std::shared_ptr<BrPeerPlugin>> stale;
  for (auto& w : peers_) {
    auto p = w.lock();
    if (p && !p->outgoing() && p->handle().remote() == remote && !p->handle().is_disconnecting()) {
      stale.push_back(std::move(p));
    }
  }
  for (auto& p : stale) p->Close(StaleConnectionReplaced());
}

void BrTorrentPlugin::RelayedClosing(const BrPeerPlugin& closing, const lt::error_code& ec) {
  const bool lost = RelayedConnectionLost(ec);
  outgoing_.RelayedClosing(closing.handle(), lost);
  const std::string& pid = closing.pid();
  // A dial that failed has no peer id: the tunnel that opened made its
  // peer wanted over the relay already.
  if (!lost || pid.empty() || !ctx_->client->IsRelayAddress(closing.handle().remote().address())) return;
  ctx_->client->log.WithField("peer_id", HexString(pid))
      .WithField("remote_addr", EndpointText(closing.handle().remote()))
      .WithField("info_hash", ctx_->ih.Hex())
      .WithField("reason", ec.message())
      .Info("A relayed connection was lost; direct connections give way");
  std::lock_guard lock(ctx_->mu);
  ctx_->relay_wanted[pid] = Clock::now() + kRelayWantedFor;
}

void BrTorrentPlugin::tick() {
  const std::vector<lt::tcp::endpoint> redial = outgoing_.Tick(ctx_->client->outgoing_utp.load());
  // Peers whose relayed tunnel just opened lose their direct connections.
  std::erase_if(peers_, [](const std::weak_ptr<BrPeerPlugin>& w) { return w.expired(); });
  for (auto& w : peers_) {
    auto p = w.lock();
    if (!p || p->relayed() || p->pid().empty() || p->handle().is_disconnecting()) continue;
    if (ctx_->RelayWanted(p->pid())) {
      p->Close(lt::errors::duplicate_peer_id);
    }
  }
  // After the direct connections went, so the relayed ones meet none.
  RedialRelayed(redial);
}

void BrTorrentPlugin::RedialRelayed(const std::vector<lt::tcp::endpoint>& due) {
  if (due.empty()) return;
  auto torrent = ctx_->torrent.lock();
  if (!torrent) return;
  for (const auto& ep : due) {
    // Only while its tunnel is open.
    if (ctx_->client->IsRelayAddress(ep.address())) torrent->DialOverUtp(ep);
  }
}

}  // namespace

std::shared_ptr<lt::torrent_plugin> BrSessionPlugin::new_torrent(lt::torrent_handle const&, lt::client_data_t ud) {
  auto* ctx = ud.get<TorrentContext>();
  if (ctx == nullptr) return nullptr;
  return std::make_shared<BrTorrentPlugin>(ctx->shared_from_this());
}

}  // namespace brindlemo::torrentclient
