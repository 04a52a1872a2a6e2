// The engine client on libtorrent-rasterbar 2.0: the session with the
// program's settings, one alert thread that routes alerts to torrents, the
// program's plugin (peer lifecycle, cloud token, relayed-connection
// preference, piece completion records) and the Torrent facade.

#include "torrentclient/lt_client.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/extensions/smart_ban.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "torrentclient/dispatching_disk_io.h"
#include "torrentclient/duplicate_connection.h"
#include "torrentclient/engine_log.h"
#include "torrentclient/listen_port.h"
#include "torrentclient/lt_hooks.h"
#include "torrentclient/outgoing_rules.h"
#include "torrentclient/peer_close.h"
#include "torrentclient/peer_dial.h"
#include "torrentclient/removal_latch.h"
#include "torrentclient/udp_buffers.h"
#include "torrentclient/utp_fallback.h"
#include "utils/env_vars.h"
#include "utils/log.h"
#include "utils/text.h"
#include "torrentclient/lt_bridge_engine.h"
#include "webtorrent/lt_trackers.h"
#include "webtorrent/webtorrent.h"

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

std::string NewPeerId() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(kChars)) - 2);
  std::string id = "brnd";
  for (int i = 0; i < 16; ++i) id.push_back(kChars[pick(rd)]);
  return id;
}

int PieceHashersPerTorrent() {
  return static_cast<int>(utils::DefaultEnvInt("PIECE_HASHERS_PER_TORRENT", 8));
}

lt::settings_pack BuildSettings(const EngineConfig& config, const std::string& peer_id) {
  lt::settings_pack s;
  s.set_str(lt::settings_pack::peer_fingerprint, peer_id);
  std::string listen;
  for (const auto& addr : config.options.listen_addresses) {
    if (!listen.empty()) listen += ",";
    listen += addr + ":" + std::to_string(config.listen_port);
  }
  s.set_str(lt::settings_pack::listen_interfaces, listen);
  s.set_int(lt::settings_pack::handshake_timeout, 15);
  // Obfuscated and plain handshakes are both accepted from peers; turning
  // obfuscation off only makes our own handshakes plain, so a peer that
  // requires obfuscation can still connect to us.
  s.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_enabled);
  s.set_int(lt::settings_pack::out_enc_policy,
            config.disable_encryption ? lt::settings_pack::pe_disabled : lt::settings_pack::pe_enabled);
  s.set_bool(lt::settings_pack::enable_dht, !config.disable_dht);
  // Local discovery would multicast every share's info hash, encrypted ones
  // included, to the local network.
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::ssrf_mitigation, config.options.ssrf_mitigation);
  s.set_bool(lt::settings_pack::enable_upnp, config.options.enable_upnp);
  s.set_bool(lt::settings_pack::enable_natpmp, config.options.enable_natpmp);
  s.set_bool(lt::settings_pack::enable_outgoing_tcp, config.options.outgoing_tcp);
  // With both transports allowed, outgoing connections go over TCP and uTP
  // is only the fallback (UtpFallback): libtorrent would otherwise dial every
  // peer over uTP first.
  s.set_bool(lt::settings_pack::enable_outgoing_utp, config.options.outgoing_utp && !config.options.outgoing_tcp);
  s.set_bool(lt::settings_pack::enable_incoming_tcp, true);
  s.set_bool(lt::settings_pack::enable_incoming_utp, config.options.incoming_utp);
  if (!config.options.outgoing_address.empty()) {
    s.set_str(lt::settings_pack::outgoing_interfaces, config.options.outgoing_address);
  }
  // Per-torrent connections are 200 (set when adding); the session total
  // must leave room for several shares.
  s.set_int(lt::settings_pack::connections_limit, 2000);
  s.set_int(lt::settings_pack::hashing_threads, std::max(1, PieceHashersPerTorrent()));
  // One peer per address, as the engine has it by default: two
  // connections between the same two hosts are settled once, by the
  // engine, before the handshake (the host with the lower listen port
  // keeps the connection it dialled). Relay tunnels and WebRTC bridges
  // each have a loopback address of their own, so their peers stay apart.
  // Connections to one peer id at different addresses: see PreferCheck.
  s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, false);
  s.set_bool(lt::settings_pack::close_redundant_connections, false);
  // Shares are never queued or paused by the engine.
  s.set_int(lt::settings_pack::active_downloads, -1);
  s.set_int(lt::settings_pack::active_seeds, -1);
  s.set_int(lt::settings_pack::active_limit, -1);
  s.set_int(lt::settings_pack::stop_tracker_timeout, 1);
  // How far ahead of a peer's socket the engine reads. An encrypted share
  // makes a whole piece before it can send any block of it, so with the
  // engine's small defaults (10 KiB at first, at most 500 KiB) a fast peer
  // waits for one piece after another; with a piece or more in reach the
  // storage workers make several at once. Bounded per peer by its rate.
  s.set_int(lt::settings_pack::send_buffer_low_watermark, 1024 * 1024);
  s.set_int(lt::settings_pack::send_buffer_watermark, 3 * 1024 * 1024);
  s.set_int(lt::settings_pack::send_buffer_watermark_factor, 150);
  lt::alert_category_t mask = lt::alert_category::error | lt::alert_category::status | lt::alert_category::storage |
                              lt::alert_category::file_progress | lt::alert_category::performance_warning |
                              lt::alert_category::connect;  // every closed connection, with its reason
  if (config.engine_debug) {
    mask |= lt::alert_category::session_log | lt::alert_category::torrent_log | lt::alert_category::peer_log;
  }
  s.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(mask)));
  // Engine debug logging produces an alert per peer message.
  s.set_int(lt::settings_pack::alert_queue_size, config.engine_debug ? 200000 : 10000);
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long direct connections to a peer give way once its relayed
// connection is coming or was lost.
constexpr auto kRelayWantedFor = std::chrono::seconds(30);

// The IPv4 form of an IPv4-mapped address; others unchanged.
lt::address Unmapped(const lt::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool IsLoopback(const lt::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// Loopback, unspecified or link-local: addresses a link from someone else
// must never make this client dial.
bool IsLocalOnly(const lt::address& a) {
  if (a.is_unspecified() || IsLoopback(a)) return true;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return IsLocalOnly(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  return v6.is_link_local();
}

// Host part of a URL ("http://[::1]:80/x" -> "::1").
std::string UrlHost(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  size_t colon = authority.rfind(':');
  return authority.substr(0, colon);
}

bool UrlPointsAtLocalOnly(const std::string& url) {
  std::string host = UrlHost(url);
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && IsLocalOnly(addr);
}

std::string EndpointText(const lt::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string DiscoveryName(lt::peer_source_flags_t src) {
  if (src & lt::peer_info::tracker) return "tracker";
  if (src & lt::peer_info::dht) return "dht";
  if (src & lt::peer_info::pex) return "pex";
  if (src & lt::peer_info::lsd) return "lsd";
  if (src & lt::peer_info::resume_data) return "resume_data";
  if (src & lt::peer_info::incoming) return "incoming";
  return "direct";
}

// Names and paths that come from peers must stay plain path elements.
bool PlainElement(const std::string& e) {
  return !e.empty() && e != "." && e != ".." && e.find('/') == std::string::npos &&
         e.find('\\') == std::string::npos && e.find('\0') == std::string::npos;
}

Status CheckPlainPaths(const lt::torrent_info& ti) {
  const lt::file_storage& fs = ti.files();
  if (!PlainElement(fs.name())) return Error("torrent name " + Quote(fs.name()) + " is not a plain file name");
  for (lt::file_index_t i{0}; i < fs.end_file(); ++i) {
    std::string p = fs.file_path(i);
    if (p.empty() || p[0] == '/') return Error("torrent file path " + Quote(p) + " is not relative");
    size_t start = 0;
    for (;;) {
      size_t slash = p.find('/', start);
      std::string e = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!PlainElement(e)) return Error("torrent file path " + Quote(p) + " has an element that is not plain");
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return Ok();
}

// The file's path below the storage's base folder: a torrent named "-" keeps
// no folder of its own; a `root` names the file or top folder on disk.
std::string FinalFilePath(const lt::file_storage& fs, lt::file_index_t i, const std::string& root) {
  std::string p = fs.file_path(i);
  bool single = fs.num_files() == 1 && p == fs.name();
  if (!single && fs.name() == "-" && p.rfind("-/", 0) == 0) return p.substr(2);
  if (!root.empty() && root != fs.name()) {
    if (single) return root;
    if (p.rfind(fs.name() + "/", 0) == 0) return root + "/" + p.substr(fs.name().size() + 1);
  }
  return p;
}

class LtTorrent;
class LtClient;

// What the plugins need of the client; lives as long as any plugin.
struct ClientShared {
  utils::Entry log{utils::StandardLogger()};
  std::string local_peer_id;
  bool obfuscate_outgoing = true;
  // Whether the engine dials over uTP now (set by the alert thread).
  std::atomic<bool> outgoing_utp{false};
  std::vector<PeerCloseCallback> close_callbacks;
  std::shared_ptr<StorageRegistry> registry;
  std::shared_ptr<PieceCompletionStore> store;
  // WebRTC peers; null when WebTorrent is off. Set before the first torrent
  // is added, never changed after.
  std::shared_ptr<webtorrent::WebTorrent> webtorrent;

  std::mutex peers_mu;
  // Connections reported as added, by plugin address. Guarded by peers_mu.
  std::set<const void*> added;

  std::mutex relay_mu;
  // The relay client's tunnel addresses. Guarded by relay_mu.
  std::set<lt::address> relay_addresses;

  bool IsRelayAddress(const lt::address& a) {
    std::lock_guard lock(relay_mu);
    return relay_addresses.count(Unmapped(a)) > 0;
  }

  std::mutex tasks_mu;
  // Close-callback tasks; finished ones are joined as new ones start, the
  // rest when the client closes. Guarded by tasks_mu.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks;
  bool tasks_closed = false;

  void RunTask(std::function<void()> f) {
    std::list<Task> finished;
    {
      std::lock_guard lock(tasks_mu);
      if (tasks_closed) return;
      for (auto it = tasks.begin(); it != tasks.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), tasks, it);
        it = next;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks.push_back(Task{std::thread([f = std::move(f), done] {
                             try {
                               f();
                             } catch (...) {
                             }
                             done->store(true);
                           }),
                           done});
    }
    for (auto& t : finished) t.thread.join();
  }
  void JoinTasks() {
    std::list<Task> all;
    {
      std::lock_guard lock(tasks_mu);
      tasks_closed = true;
      all.swap(tasks);
    }
    for (auto& t : all) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
};

// Per-torrent state shared by the facade (application threads), the alert
// thread and the plugin (network thread).
struct TorrentContext : std::enable_shared_from_this<TorrentContext> {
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

void OnPiecePassed(const std::shared_ptr<TorrentContext>& ctx, int piece);
template <class F>
void PostRecordJob(const std::shared_ptr<TorrentContext>& ctx, F job);

std::string RawInfoHash(const InfoHash& ih) { return std::string(reinterpret_cast<const char*>(ih.bytes.data()), ih.bytes.size()); }
void OnPieceFailed(const std::shared_ptr<TorrentContext>& ctx, int piece);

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
    {
      std::lock_guard lock(shared->peers_mu);
      if (shared->added.erase(this) == 0) return;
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

namespace {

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

}  // namespace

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

class BrSessionPlugin final : public lt::plugin {
 public:
  std::shared_ptr<lt::torrent_plugin> new_torrent(lt::torrent_handle const&, lt::client_data_t ud) override {
    auto* ctx = ud.get<TorrentContext>();
    if (ctx == nullptr) return nullptr;
    return std::make_shared<BrTorrentPlugin>(ctx->shared_from_this());
  }
};

class LtSubscription;

class LtTorrent final : public Torrent, public std::enable_shared_from_this<LtTorrent> {
 public:
  LtTorrent(lt::torrent_handle h, std::shared_ptr<TorrentContext> ctx, std::shared_ptr<lt::torrent_info const> ti,
            bool part_files, bool read_only, std::vector<bool> initially_written, std::string magnet_name)
      : h_(std::move(h)),
        ctx_(std::move(ctx)),
        part_files_(part_files),
        read_only_(read_only),
        magnet_name_(std::move(magnet_name)) {
    if (ti) SetInfoLocked(std::move(ti), std::move(initially_written));
  }

  // Called once the object is owned by a shared_ptr.
  void Start() {
    if (got_info_.HasFired()) {
      std::vector<std::function<void()>> after;
      {
        std::lock_guard lock(mu_);
        after = MaybeCompleteLocked();
      }
      for (auto& f : after) f();
    }
  }

  InfoHash GetInfoHash() const override { return ctx_->ih; }

  bool TcpOnlyPeer(const std::string& endpoint) const { return ctx_->TcpOnly(endpoint); }

  std::string Name() const override {
    std::lock_guard lock(mu_);
    if (ti_) return ti_->name();
    return magnet_name_;
  }

  Notification& GotInfo() override { return got_info_; }
  Notification& Complete() override { return complete_; }
  Notification& Closed() override { return closed_; }
  Notification& Removed() override { return ctx_->removal->Done(); }
  Notification& Failed() override { return failed_; }

  std::optional<Error> Failure() const override {
    std::lock_guard lock(mu_);
    return failure_;
  }

  int64_t BytesMissing() const override {
    std::shared_ptr<lt::torrent_info const> ti;
    {
      std::lock_guard lock(mu_);
      ti = ti_;
    }
    if (!ti) return std::numeric_limits<int64_t>::max();
    try {
      // A caller's storage may hold passed pieces back: only what it wrote counts.
      if (!ctx_->custom_storage) {
        auto st = h_.status({});
        return std::max<int64_t>(0, ti->total_size() - st.total_done);
      }
    } catch (...) {
    }
    {
      std::lock_guard lock(mu_);
      int64_t missing = 0;
      for (int i = 0; i < ti->num_pieces(); ++i) {
        if (!written_[static_cast<size_t>(i)]) missing += ti->piece_size(lt::piece_index_t{i});
      }
      return missing;
    }
  }

  int64_t TotalLength() const override {
    std::lock_guard lock(mu_);
    return ti_ ? ti_->total_size() : 0;
  }
  int NumPieces() const override {
    std::lock_guard lock(mu_);
    return ti_ ? ti_->num_pieces() : 0;
  }
  int PieceLength() const override {
    std::lock_guard lock(mu_);
    return ti_ ? ti_->piece_length() : 0;
  }
  int NumCompletedPieces() const override {
    try {
      if (!ctx_->custom_storage) return h_.status({}).num_pieces;
    } catch (...) {
    }
    {
      std::lock_guard lock(mu_);
      return written_count_;
    }
  }
  bool PieceComplete(int piece) const override {
    {
      // Passed its check: the engine counts it as had only once its writes
      // have landed, which can come after the pass is reported.
      std::lock_guard lock(mu_);
      if (piece >= 0 && static_cast<size_t>(piece) < written_.size() && written_[static_cast<size_t>(piece)]) {
        return true;
      }
    }
    try {
      return h_.have_piece(lt::piece_index_t{piece});
    } catch (...) {
      return false;
    }
  }

  std::unique_ptr<PieceStateSubscription> SubscribePieceStateChanges() override;

  PayloadStats Stats() const override {
    PayloadStats s;
    try {
      auto st = h_.status({});
      s.bytes_read_data = st.total_payload_download;
      s.bytes_written_data = st.total_payload_upload;
      s.connected_peers = st.num_peers;
    } catch (...) {
    }
    std::lock_guard lock(mu_);
    // Counters never go down, also across a pause.
    last_stats_.bytes_read_data = std::max(last_stats_.bytes_read_data, s.bytes_read_data);
    last_stats_.bytes_written_data = std::max(last_stats_.bytes_written_data, s.bytes_written_data);
    last_stats_.connected_peers = s.connected_peers;
    return last_stats_;
  }

  std::vector<PeerInfo> Peers() const override {
    std::vector<lt::peer_info> raw;
    try {
      h_.get_peer_info(raw);
    } catch (...) {
      return {};
    }
    std::vector<PeerInfo> out;
    std::lock_guard lock(ctx_->mu);
    for (const auto& pi : raw) {
      // Only connections past the handshake: before it there is no peer id.
      if (pi.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) continue;
      PeerInfo p;
      p.peer_id.assign(pi.pid.data(), pi.pid.size());
      p.transport = (pi.flags & lt::peer_info::utp_socket) ? "utp" : "tcp";
      p.ip = pi.ip.address().to_string();
      p.port = pi.ip.port();
      p.incoming = !(pi.flags & lt::peer_info::local_connection);
      auto src = ctx_->sources.find(EndpointText(pi.ip));
      if (src != ctx_->sources.end()) p.source = src->second;
      p.pieces.resize(static_cast<size_t>(pi.pieces.size()));
      for (int i = 0; i < pi.pieces.size(); ++i) p.pieces[static_cast<size_t>(i)] = pi.pieces[lt::piece_index_t{i}];
      auto tok = ctx_->received_tokens.find(p.peer_id);
      if (tok != ctx_->received_tokens.end()) p.cloud_token = tok->second;
      p.payload_downloaded = pi.total_download;
      p.payload_uploaded = pi.total_upload;
      p.download_rate = pi.payload_down_speed;
      p.upload_rate = pi.payload_up_speed;
      out.push_back(std::move(p));
    }
    return out;
  }

  void AddPeers(const std::vector<PeerAddress>& peers) override;

  void SetPiecePriority(int piece, PiecePriority priority) override {
    lt::download_priority_t prio = lt::default_priority;
    switch (priority) {
      case PiecePriority::kNone: prio = lt::dont_download; break;
      case PiecePriority::kNormal: prio = lt::default_priority; break;
      case PiecePriority::kHigh: prio = lt::download_priority_t{6}; break;
      case PiecePriority::kNow: prio = lt::top_priority; break;
    }
    try {
      h_.piece_priority(lt::piece_index_t{piece}, prio);
    } catch (...) {
    }
  }

  void DownloadAll() override {
    std::shared_ptr<lt::torrent_info const> ti;
    {
      std::lock_guard lock(mu_);
      ti = ti_;
    }
    if (!ti) return;
    try {
      h_.prioritize_files(std::vector<lt::download_priority_t>(static_cast<size_t>(ti->num_files()),
                                                               lt::default_priority));
      h_.prioritize_pieces(std::vector<lt::download_priority_t>(static_cast<size_t>(ti->num_pieces()),
                                                                lt::default_priority));
    } catch (...) {
    }
  }

  void SetRequestsPaused(bool paused) override {
    if (read_only_) return;  // an uploader's torrent never requests
    try {
      if (paused) {
        h_.set_flags(lt::torrent_flags::upload_mode);
      } else {
        h_.unset_flags(lt::torrent_flags::upload_mode);
      }
    } catch (...) {
    }
  }

  Status WritePiece(int piece, std::string_view data) override {
    if (read_only_) return Error("writing piece " + std::to_string(piece) + ": the torrent's files are read-only");
    if (piece < 0 || piece >= NumPieces()) return Error("writing piece " + std::to_string(piece) + ": no such piece");
    try {
      h_.add_piece(lt::piece_index_t{piece}, std::vector<char>(data.begin(), data.end()));
    } catch (const std::exception& e) {
      return Error(std::string("writing piece ") + std::to_string(piece) + ": " + e.what());
    }
    return Ok();
  }

  std::shared_ptr<Notification> VerifyData() override {
    auto checked = std::make_shared<Notification>();
    {
      std::lock_guard lock(mu_);
      if (closed_flag_) {
        checked->Fire();
        return checked;
      }
      pending_checks_.push_back(checked);
      // The engine ignores a recheck asked for while it still checks the
      // torrent as added; it is then asked once that check is reported.
      recheck_deferred_ = true;
      recheck_since_ = lt::time_point::max();
    }
    recheck_requested_.store(true);
    try {
      const auto state = h_.status({}).state;
      if (state == lt::torrent_status::checking_resume_data || state == lt::torrent_status::checking_files) return checked;
      StartDeferredRecheck();
    } catch (...) {
      FirePendingChecks();  // no such torrent in the engine: nothing to wait for
    }
    return checked;
  }

  Status AddTrackers(const std::vector<std::vector<std::string>>& tiers) override {
    bool added_ws = false;
    try {
      for (size_t t = 0; t < tiers.size(); ++t) {
        for (const auto& url : tiers[t]) {
          if (webtorrent::IsWebSocketTracker(url)) {
            std::lock_guard lock(ctx_->mu);
            webtorrent::MergeTrackers(ctx_->ws_trackers, {{static_cast<int>(std::min<size_t>(t, 255)), url}});
            added_ws = true;
            continue;
          }
          lt::announce_entry ae(url);
          ae.tier = static_cast<std::uint8_t>(std::min<size_t>(t, 255));
          h_.add_tracker(ae);
        }
      }
    } catch (const std::exception& e) {
      return Error(std::string("adding trackers: ") + e.what());
    }
    if (added_ws && ctx_->client->webtorrent) ctx_->client->webtorrent->AddTorrent(RawInfoHash(ctx_->ih));
    return Ok();
  }

  Result<std::string> MetaInfo() const override {
    std::shared_ptr<lt::torrent_info const> ti;
    {
      std::lock_guard lock(mu_);
      ti = ti_;
    }
    if (!ti) return Error("torrent has no info yet");
    std::vector<lt::announce_entry> trackers;
    try {
      trackers = h_.trackers();
    } catch (...) {
      trackers = ti->trackers();
    }
    for (const auto& ws : ctx_->WsTrackers()) {
      lt::announce_entry ae(ws.url);
      ae.tier = static_cast<std::uint8_t>(ws.tier);
      trackers.push_back(ae);
    }
    std::stable_sort(trackers.begin(), trackers.end(),
                     [](const lt::announce_entry& a, const lt::announce_entry& b) { return a.tier < b.tier; });
    // Keys in sorted order: announce, announce-list, info. The info bytes
    // are copied as they are so the info hash never changes.
    std::string out = "d";
    if (!trackers.empty()) {
      out += "8:announce";
      lt::bencode(std::back_inserter(out), lt::entry(trackers.front().url));
      lt::entry::list_type tiers;
      int current = -1;
      for (const auto& t : trackers) {
        if (static_cast<int>(t.tier) != current || tiers.empty()) {
          tiers.emplace_back(lt::entry::list_type{});
          current = t.tier;
        }
        tiers.back().list().emplace_back(t.url);
      }
      out += "13:announce-list";
      lt::bencode(std::back_inserter(out), lt::entry(tiers));
    }
    auto info = ti->info_section();
    out += "4:info";
    out.append(info.data(), static_cast<size_t>(info.size()));
    out += "e";
    return out;
  }

  std::string MagnetLink() const override {
    try {
      return webtorrent::AddMagnetTrackers(lt::make_magnet_uri(h_), ctx_->WsTrackers());
    } catch (...) {
      return "magnet:?xt=urn:btih:" + ctx_->ih.Hex();
    }
  }

  void PreferRelayedPeer(const std::string& peer_id) override {
    std::lock_guard lock(ctx_->mu);
    ctx_->relay_wanted[peer_id] = Clock::now() + kRelayWantedFor;
  }

  void SetCloudToken(const std::string& token) override {
    std::lock_guard lock(ctx_->mu);
    ctx_->cloud_token = token;
  }

  WebRtcPeerConnStats GetWebRtcPeerConnStats() const override {
    return ctx_->client->webtorrent ? ctx_->client->webtorrent->GetWebRtcPeerConnStats() : WebRtcPeerConnStats{};
  }

  void Drop() override;

  // --- engine side ---

  const lt::torrent_handle& handle() const { return h_; }
  const std::shared_ptr<TorrentContext>& ctx() const { return ctx_; }
  void set_client(std::weak_ptr<LtClient> c) { client_ = std::move(c); }
  // Dials `ep` over uTP, whatever the engine's choice of transport.
  void DialOverUtp(const lt::tcp::endpoint& ep);

  // Alert thread: the metadata of a magnet torrent arrived.
  void OnMetadata() {
    std::shared_ptr<lt::torrent_info const> ti;
    try {
      ti = h_.torrent_file();
    } catch (...) {
      return;
    }
    if (!ti) return;
    auto plain = CheckPlainPaths(*ti);
    if (!plain.ok()) {
      SetFailure(Wrap("refusing torrent metadata", plain.error()));
      Drop();
      return;
    }
    std::vector<bool> written(static_cast<size_t>(ti->num_pieces()), false);
    std::vector<std::pair<int, std::string>> renames;
    {
      std::lock_guard lock(mu_);
      if (ti_) return;
      SetInfoLocked(ti, written);
      renames = part_renames_;
    }
    // Incomplete plain files carry ".part" until the download completes;
    // the rename is queued before any piece write of the torrent.
    for (const auto& [index, final_path] : renames) {
      try {
        h_.rename_file(lt::file_index_t{index}, final_path + ".part");
      } catch (...) {
      }
    }
    got_info_.Fire();
    Start();
  }

  // Worker pool: a piece passed and its storage made it durable.
  void OnPieceWritten(int piece, bool complete) {
    std::vector<std::function<void()>> after;
    {
      std::lock_guard lock(mu_);
      if (!ti_) {
        // A magnet torrent can pass pieces before its metadata reaches us.
        early_written_[piece] = complete;
      } else if (piece >= 0 && piece < ti_->num_pieces()) {
        if (written_[static_cast<size_t>(piece)] != complete) {
          written_[static_cast<size_t>(piece)] = complete;
          written_count_ += complete ? 1 : -1;
        }
      }
      if (complete) after = MaybeCompleteLocked();
    }
    NotifyPieceChange(piece);
    for (auto& f : after) f();
  }

  // Alert thread: a ".part" file got its final name.
  void OnFileRenamed(int index, bool ok, const std::string& why) {
    bool fire = false;
    {
      std::lock_guard lock(mu_);
      if (!renaming_ || pending_renames_.erase(index) == 0) return;
      if (!ok) {
        if (!failure_) failure_ = Error("renaming downloaded file: " + why);
        failed_.Fire();
        return;
      }
      fire = pending_renames_.empty();
      if (fire) renaming_ = false;
    }
    if (!fire) return;
    // The new names reach the disk before the download counts as complete.
    auto self = shared_from_this();
    PostRecordJob(ctx_, [self] { self->FlushFoldersThenComplete(); });
  }

  // Alert thread: a recheck finished; the engine's view becomes ours.
  void OnChecked(lt::time_point posted) {
    // Only a recheck asked for through VerifyData: the check after a magnet
    // torrent's metadata hashes nothing here, and the piece list read below
    // can be older than a piece that passed and was written meanwhile.
    if (StartDeferredRecheck()) return;
    {
      // A report of a check that ran before the one asked for (the check
      // when the torrent was added) is not its result.
      std::lock_guard lock(mu_);
      if (posted < recheck_since_) return;
    }
    if (!recheck_requested_.exchange(false)) return;
    struct Report {
      LtTorrent& t;
      ~Report() { t.FirePendingChecks(); }
    } report{*this};
    std::shared_ptr<lt::torrent_info const> ti;
    {
      std::lock_guard lock(mu_);
      ti = ti_;
    }
    if (!ti) return;
    lt::torrent_status st;
    try {
      st = h_.status(lt::torrent_handle::query_pieces);
    } catch (...) {
      return;
    }
    auto storage = ctx_->custom_storage ? ctx_->client->registry->Opened(ctx_->ih) : nullptr;
    for (int i = 0; i < ti->num_pieces() && i < st.pieces.size(); ++i) {
      bool have = st.pieces[lt::piece_index_t{i}];
      // Had but held back by the storage is not written yet.
      if (have && storage && storage->Held(i)) have = false;
      bool was;
      {
        std::lock_guard lock(mu_);
        was = written_[static_cast<size_t>(i)];
      }
      if (have == was) continue;
      if (!ctx_->custom_storage && ctx_->client->store) (void)ctx_->client->store->Set(ctx_->ih, i, have);
      OnPieceWritten(i, have);
    }
  }

  void SetFailure(Error e) {
    {
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = std::move(e);
    }
    failed_.Fire();
  }

  // Catches up on the alerts this torrent waits for (metadata, file
  // renames): on the alert thread after the engine dropped alerts, and once
  // a magnet torrent is registered.
  void Resync() {
    bool has_info;
    {
      std::lock_guard lock(mu_);
      has_info = ti_ != nullptr;
    }
    try {
      if (!has_info) {
        if (h_.status({}).has_metadata) OnMetadata();
        return;
      }
      std::set<int> pending;
      {
        std::lock_guard lock(mu_);
        if (!renaming_) return;
        pending = pending_renames_;
      }
      auto current = h_.torrent_file();
      if (!current) return;
      for (int index : pending) {
        std::string path = current->files().file_path(lt::file_index_t{index});
        if (!path.ends_with(".part")) OnFileRenamed(index, true, "");
      }
    } catch (...) {
    }
  }

  // Fires Closed and ends every subscription (once).
  void MarkClosed();

  // Asks the engine for the recheck VerifyData deferred, once; true when it
  // did.
  bool StartDeferredRecheck() {
    {
      std::lock_guard lock(mu_);
      if (!recheck_deferred_) return false;
      recheck_deferred_ = false;
      recheck_since_ = lt::clock_type::now();
    }
    try {
      h_.force_recheck();
    } catch (...) {
      FirePendingChecks();
    }
    return true;
  }

  // Tells every caller of VerifyData waiting so far that its check is over.
  void FirePendingChecks() {
    std::vector<std::shared_ptr<Notification>> checks;
    {
      std::lock_guard lock(mu_);
      checks.swap(pending_checks_);
    }
    for (auto& c : checks) c->Fire();
  }

  void NotifyPieceChange(int piece);

 private:
  void SetInfoLocked(std::shared_ptr<lt::torrent_info const> ti, std::vector<bool> written) {
    ti_ = std::move(ti);
    written_ = std::move(written);
    written_.resize(static_cast<size_t>(ti_->num_pieces()), false);
    for (const auto& [piece, complete] : early_written_) {
      if (piece >= 0 && piece < ti_->num_pieces()) written_[static_cast<size_t>(piece)] = complete;
    }
    early_written_.clear();
    written_count_ = static_cast<int>(std::count(written_.begin(), written_.end(), true));
    part_renames_.clear();
    // A plain download that still misses pieces is written by this process
    // (an uploader's own files never are, so theirs never complete so):
    // its files are flushed before it counts as complete.
    flush_files_ = !ctx_->custom_storage && written_count_ < ti_->num_pieces();
    if (part_files_ && flush_files_) {
      const auto& fs = ti_->files();
      for (lt::file_index_t i{0}; i < fs.end_file(); ++i) {
        if (fs.pad_file_at(i)) continue;
        part_renames_.emplace_back(static_cast<int>(i), FinalFilePath(fs, i, ctx_->root_name));
      }
    }
    got_info_.Fire();
  }

  // Caller holds mu_. Returns work to run after the lock is released.
  // Complete means durable on disk: a caller's storage flushes first; a
  // plain download flushes its files under their ".part" names, renames
  // them, then flushes the folders that hold them.
  std::vector<std::function<void()>> MaybeCompleteLocked() {
    std::vector<std::function<void()>> after;
    if (!ti_ || written_count_ < ti_->num_pieces() || complete_.HasFired() || renaming_ || syncing_) return after;
    if (!ctx_->custom_storage && !flush_files_) {
      after.push_back([this] { complete_.Fire(); });
      return after;
    }
    syncing_ = true;
    auto self = shared_from_this();
    if (ctx_->custom_storage) {
      after.push_back([self] { self->SyncThenComplete(); });
    } else {
      after.push_back([self] { self->FlushFilesThenRename(); });
    }
    return after;
  }

  void SyncThenComplete() {
    auto st = ctx_->client->registry->Opened(ctx_->ih);
    Status synced = Timed([&] { return st ? st->Sync() : Status(Error("storage is not open")); });
    {
      std::lock_guard lock(mu_);
      syncing_ = false;
    }
    if (!synced.ok()) return FailCompletion(Wrap("flushing the downloaded data", synced.error()));
    complete_.Fire();
  }

  void FlushFilesThenRename() {
    auto files = ctx_->client->registry->PlainFilesOf(ctx_->ih);
    Status flushed = Timed([&] { return files ? files->FlushAll() : Status(Error("storage is not open")); });
    std::vector<std::pair<int, std::string>> renames;
    {
      std::lock_guard lock(mu_);
      syncing_ = false;
      if (flushed.ok()) {
        flush_files_ = false;
        renames = std::move(part_renames_);
        part_renames_.clear();
        renaming_ = !renames.empty();
        for (const auto& r : renames) pending_renames_.insert(r.first);
      }
    }
    if (!flushed.ok()) return FailCompletion(Wrap("flushing the downloaded data", flushed.error()));
    if (renames.empty()) return FlushFoldersThenComplete();
    for (const auto& [index, final_path] : renames) {
      try {
        h_.rename_file(lt::file_index_t{index}, final_path);
      } catch (...) {
      }
    }
  }

  void FlushFoldersThenComplete() {
    auto files = ctx_->client->registry->PlainFilesOf(ctx_->ih);
    if (!files) return FailCompletion(Wrap("flushing the download's folders", Error("storage is not open")));
    Status placed = files->PlaceEmptyFiles();
    if (!placed.ok()) return FailCompletion(Wrap("creating the download's empty files", placed.error()));
    Status flushed = files->FlushFolders();
    if (!flushed.ok()) return FailCompletion(Wrap("flushing the download's folders", flushed.error()));
    complete_.Fire();
  }

  // Runs a flush, logging how long it took.
  template <class F>
  Status Timed(F&& flush) {
    const auto started = Clock::now();
    Status done = flush();
    ctx_->client->log.WithField("info_hash", ctx_->ih.Hex())
        .Debugf("flushed the downloaded data in {} ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    return done;
  }

  void FailCompletion(Error err) {
    ctx_->client->log.WithField("info_hash", ctx_->ih.Hex()).WithError(err).Error("download not complete");
    SetFailure(std::move(err));
  }

  const lt::torrent_handle h_;
  const std::shared_ptr<TorrentContext> ctx_;
  const bool part_files_;
  const bool read_only_;
  std::weak_ptr<LtClient> client_;

  std::atomic<bool> recheck_requested_{false};
  // Guarded by mu_: when the engine was last asked for a recheck, and
  // whether one waits for the check of the torrent as added.
  lt::time_point recheck_since_{};
  bool recheck_deferred_ = false;
  Notification got_info_;
  Notification complete_;
  Notification closed_;
  Notification failed_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string magnet_name_;
  std::shared_ptr<lt::torrent_info const> ti_;
  std::vector<bool> written_;  // pieces passed and durable in the storage
  std::map<int, bool> early_written_;  // the same, reported before the metadata
  int written_count_ = 0;
  std::vector<std::pair<int, std::string>> part_renames_;  // file index -> final path
  std::set<int> pending_renames_;
  bool renaming_ = false;
  bool syncing_ = false;  // the data is being flushed before Complete fires
  bool flush_files_ = false;  // a plain download not yet flushed
  std::optional<Error> failure_;
  std::vector<std::weak_ptr<LtSubscription>> subs_;
  std::vector<std::shared_ptr<Notification>> pending_checks_;  // VerifyData callers
  bool closed_flag_ = false;
  mutable PayloadStats last_stats_;

  friend class LtSubscription;
};

class LtSubscription final : public PieceStateSubscription {
 public:
  Channel<int>& Changes() override { return ch_; }
  ~LtSubscription() override { ch_.Close(); }

 private:
  friend class LtTorrent;
  Channel<int> ch_{4096};
};

std::unique_ptr<PieceStateSubscription> LtTorrent::SubscribePieceStateChanges() {
  // The torrent keeps a weak reference; the caller owns the subscription.
  struct Owned final : PieceStateSubscription {
    std::shared_ptr<LtSubscription> sub;
    Channel<int>& Changes() override { return sub->Changes(); }
  };
  auto sub = std::make_shared<LtSubscription>();
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_flag_;
    if (!closed) subs_.push_back(sub);
  }
  if (closed) sub->Changes().Close();
  auto owned = std::make_unique<Owned>();
  owned->sub = std::move(sub);
  return owned;
}

void LtTorrent::NotifyPieceChange(int piece) {
  std::vector<std::shared_ptr<LtSubscription>> subs;
  {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [](const std::weak_ptr<LtSubscription>& w) { return w.expired(); });
    for (auto& w : subs_) {
      if (auto s = w.lock()) subs.push_back(std::move(s));
    }
  }
  // A full channel already tells the subscriber that something changed.
  for (auto& s : subs) (void)s->ch_.TrySend(piece);
}

void LtTorrent::MarkClosed() {
  std::vector<std::shared_ptr<LtSubscription>> subs;
  {
    std::lock_guard lock(mu_);
    if (closed_flag_) return;
    closed_flag_ = true;
    for (auto& w : subs_) {
      if (auto s = w.lock()) subs.push_back(std::move(s));
    }
    subs_.clear();
  }
  for (auto& s : subs) s->ch_.Close();
  FirePendingChecks();
  closed_.Fire();
}

void LtTorrent::AddPeers(const std::vector<PeerAddress>& peers) {
  for (const auto& p : peers) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(p.ip, ec);
    if (ec || p.port == 0) continue;
    lt::tcp::endpoint ep(addr, p.port);
    if (ctx_->client->IsRelayAddress(addr)) {
      // A relay tunnel's listener carries only uTP.
      {
        std::lock_guard lock(ctx_->mu);
        ctx_->sources[EndpointText(ep)] = p.source;
      }
      DialOverUtp(ep);
      continue;
    }
    // Cloud peers dialled directly ("M") are reached over TCP only.
    const bool tcp_only = p.tcp_only || p.source == "M";
    {
      std::lock_guard lock(ctx_->mu);
      ctx_->sources[EndpointText(ep)] = p.source;
      if (tcp_only) ctx_->tcp_only.insert(EndpointText(ep));
    }
    lt::peer_source_flags_t src = p.source == "Tr" ? lt::peer_info::tracker : lt::peer_source_flags_t{};
    lt::pex_flags_t flags = lt::pex_encryption;
    if (!tcp_only) flags |= lt::pex_utp;
    (void)DialPeer(h_, ep, src, flags);
  }
}

// Runs a job recording a piece's completion on the worker pool; the torrent
// is not gone (Removed) while one runs.
template <class F>
void PostRecordJob(const std::shared_ptr<TorrentContext>& ctx, F job) {
  ctx->removal->JobStarted();
  bool posted = ctx->client->registry->Pool().PostFirst([ctx, job = std::move(job)] {
    struct Ended {
      RemovalLatch& latch;
      ~Ended() { latch.JobEnded(); }
    } ended{*ctx->removal};
    job();
  });
  if (!posted) ctx->removal->JobEnded();
}

// Records a plain piece complete once its data is on the disk: after the
// next flush of the files its writes went to. A record that fails costs a
// fetch after a restart, not the data.
void RecordWhenFlushed(const std::shared_ptr<TorrentContext>& ctx, const std::shared_ptr<PlainFiles>& files,
                       int piece) {
  auto record = [store = ctx->client->store, ih = ctx->ih, log = ctx->client->log, piece] {
    if (auto s = store->Set(ih, piece, true); !s.ok()) {
      log.WithField("info_hash", ih.Hex()).WithError(s.error()).Warn("recording piece completion");
    }
  };
  // Without files of its own the torrent writes nothing (an uploader's
  // files): the data is there already.
  if (files) {
    files->AfterFlush(std::move(record));
  } else {
    record();
  }
}

void OnPiecePassed(const std::shared_ptr<TorrentContext>& ctx, int piece) {
  // Network thread: the durable part runs on the worker pool.
  auto registry = ctx->client->registry;
  PostRecordJob(ctx, [ctx, piece, registry] {
    auto t = ctx->torrent.lock();
    if (ctx->custom_storage) {
      auto st = registry->Opened(ctx->ih);
      Status s = st ? st->MarkComplete(piece) : Status(Error("storage is not open"));
      if (!s.ok()) {
        auto err = Wrap("storing piece " + std::to_string(piece), s.error());
        ctx->client->log.WithField("info_hash", ctx->ih.Hex()).WithError(err).Error("piece passed but was not stored");
        if (t) {
          t->SetFailure(err);
          // Nothing more is fetched into a storage that fails.
          t->SetRequestsPaused(true);
        }
        return;
      }
      // A held piece counts once the storage lets it go (piece 0 frees
      // the pieces held for it).
      std::vector<int> released;
      {
        std::lock_guard lock(ctx->mu);
        if (st->Held(piece)) {
          ctx->held.insert(piece);
          return;
        }
        for (auto it = ctx->held.begin(); it != ctx->held.end();) {
          if (st->Held(*it)) {
            ++it;
          } else {
            released.push_back(*it);
            it = ctx->held.erase(it);
          }
        }
      }
      if (t) {
        for (int j : released) t->OnPieceWritten(j, true);
      }
    } else if (ctx->client->store) {
      RecordWhenFlushed(ctx, registry->PlainFilesOf(ctx->ih), piece);
    }
    if (t) t->OnPieceWritten(piece, true);
  });
}

void OnPieceFailed(const std::shared_ptr<TorrentContext>& ctx, int piece) {
  PostRecordJob(ctx, [ctx, piece] {
    if (!ctx->custom_storage && ctx->client->store) {
      auto known = ctx->client->store->Get(ctx->ih, piece);
      if (known.ok() && known->known && known->complete) (void)ctx->client->store->Set(ctx->ih, piece, false);
    }
    if (auto t = ctx->torrent.lock()) t->OnPieceWritten(piece, false);
  });
}

class LtClient final : public Client, public std::enable_shared_from_this<LtClient> {
 public:
  LtClient(EngineConfig config, std::string peer_id)
      : config_(std::move(config)), peer_id_(std::move(peer_id)) {
    shared_ = std::make_shared<ClientShared>();
    shared_->log = utils::Log().WithField("logger", "torrentclient").WithField("app", config_.app_name);
    shared_->local_peer_id = peer_id_;
    shared_->obfuscate_outgoing = !config_.disable_encryption;
    shared_->outgoing_utp.store(config_.options.outgoing_utp && !config_.options.outgoing_tcp);
    shared_->close_callbacks = config_.close_callbacks;
    shared_->registry = std::make_shared<StorageRegistry>(config_.options.storage_workers, config_.options.flush_file,
                                                          config_.options.plain_flush_window);
    shared_->store = config_.options.piece_completion;
    log_handler_ = std::make_unique<EngineLogHandler>(shared_->log);
    if (config_.disable_encryption) {
      shared_->log.Debug("Disabling encryption for torrent client as per DISABLE_ENCRYPTION env var");
    }
    if (config_.turn_provider != nullptr) UpdateIceListWithTurnServers(ice_servers_, *config_.turn_provider,
                                                                        config_.options.stun_hosts);
  }

  ~LtClient() override { (void)Close(); }

  Status Start() {
    lt::session_params params(BuildSettings(config_, peer_id_));
    params.extensions.clear();  // no peer exchange: extensions are listed one by one below
    params.extensions.push_back(std::make_shared<BrSessionPlugin>());
    auto registry = shared_->registry;
    params.disk_io_constructor = [registry](lt::io_context& ioc, lt::settings_interface const& s,
                                            lt::counters& c) { return MakeDispatchingDiskIo(ioc, s, c, registry); };
    try {
      ses_ = std::make_unique<lt::session>(std::move(params));
      ses_->add_extension(&lt::create_ut_metadata_plugin);
      ses_->add_extension(&lt::create_smart_ban_plugin);
    } catch (const std::exception& e) {
      return Error(std::string("starting engine session: ") + e.what());
    }
    alert_thread_ = std::thread([this] { AlertLoop(); });
    if (!listening_.WaitFor(std::chrono::seconds(10))) {
      std::lock_guard lock(mu_);
      return Error("engine did not start listening" + (listen_error_.empty() ? "" : ": " + listen_error_));
    }
    {
      std::lock_guard lock(mu_);
      if (listen_port_ == 0) return Error("engine could not listen: " + listen_error_);
    }
    if (!config_.disable_webtorrent && config_.webrtc) {
      bridge_engine_ = std::make_unique<LtBridgeEngine>(*this);
      shared_->webtorrent = std::make_shared<webtorrent::WebTorrent>(*bridge_engine_, *config_.webrtc, peer_id_);
    }
    return Ok();
  }

  Result<std::shared_ptr<Torrent>> AddTorrent(std::string_view metainfo, const StorageChoice& storage) override {
    lt::error_code ec;
    lt::bdecode_node node = lt::bdecode(lt::span<char const>(metainfo.data(), static_cast<std::ptrdiff_t>(metainfo.size())), ec);
    if (ec) return Error("parsing metainfo: " + ec.message());
    std::string wrapped;
    std::string_view full = metainfo;
    if (node.type() != lt::bdecode_node::dict_t) return Error("parsing metainfo: not a dictionary");
    if (!node.dict_find_dict("info")) {
      wrapped = "d4:info" + std::string(metainfo) + "e";
      full = wrapped;
    }
    std::shared_ptr<lt::torrent_info> ti;
    try {
      ti = std::make_shared<lt::torrent_info>(lt::span<char const>(full.data(), static_cast<std::ptrdiff_t>(full.size())),
                                              lt::from_span);
    } catch (const std::exception& e) {
      return Error(std::string("parsing metainfo: ") + e.what());
    }
    BR_TRY(CheckPlainPaths(*ti));
    InfoHash ih = ToInfoHash(ti->info_hashes().get_best());
    if (auto existing = FindTorrent(ih)) return existing;

    auto ws_trackers = webtorrent::StripWebSocketTrackers(*ti);
    lt::add_torrent_params p;
    p.ti = ti;
    auto setup = Prepare(p, ih, storage, ti.get());
    if (!setup.ok()) return setup.error();
    setup->ctx->ws_trackers = std::move(ws_trackers);
    return AddPrepared(std::move(p), ih, storage, ti, std::move(*setup), "");
  }

  Result<std::shared_ptr<Torrent>> AddMagnet(std::string_view magnet, const StorageChoice& storage) override {
    lt::error_code ec;
    lt::add_torrent_params p = lt::parse_magnet_uri(std::string(magnet), ec);
    if (ec) return Error("parsing magnet link: " + ec.message());
    InfoHash ih = ToInfoHash(p.info_hashes.get_best());
    if (ih.IsZero()) return Error("parsing magnet link: no info hash");
    if (auto existing = FindTorrent(ih)) {
      MergeMagnet(existing, p);
      return existing;
    }
    if (config_.options.drop_local_magnet_addresses) {
      std::erase_if(p.url_seeds, [](const std::string& u) { return UrlPointsAtLocalOnly(u); });
      std::erase_if(p.peers, [](const lt::tcp::endpoint& ep) { return IsLocalOnly(ep.address()); });
    }
    auto ws_trackers = webtorrent::StripWebSocketTrackers(p.trackers, p.tracker_tiers);
    auto setup = Prepare(p, ih, storage, nullptr);
    if (!setup.ok()) return setup.error();
    setup->ctx->ws_trackers = std::move(ws_trackers);
    std::string name = p.name;
    return AddPrepared(std::move(p), ih, storage, nullptr, std::move(*setup), std::move(name));
  }

  std::shared_ptr<Torrent> FindTorrent(const InfoHash& ih) const override {
    std::lock_guard lock(mu_);
    auto it = torrents_.find(ih);
    return it == torrents_.end() ? nullptr : it->second;
  }

  std::vector<std::shared_ptr<Torrent>> Torrents() const override {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Torrent>> out;
    for (auto& [ih, t] : torrents_) out.push_back(t);
    return out;
  }

  std::string PeerId() const override { return peer_id_; }

  void SetRelayAddress(const std::string& ip, bool relayed) override {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(ip, ec);
    if (ec) return;
    std::lock_guard lock(shared_->relay_mu);
    if (relayed) {
      shared_->relay_addresses.insert(Unmapped(addr));
    } else {
      shared_->relay_addresses.erase(Unmapped(addr));
    }
  }

  int ListenPort() const override {
    std::lock_guard lock(mu_);
    return listen_port_;
  }

  Status Close() override {
    std::map<InfoHash, std::shared_ptr<LtTorrent>> torrents;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Ok();
      closed_ = true;
      torrents.swap(torrents_);
    }
    // WebRTC first: its bridge calls into the engine.
    if (shared_->webtorrent) shared_->webtorrent->Close();
    stop_alerts_ = true;
    // Any alert wakes the alert thread out of its wait.
    if (ses_) ses_->post_session_stats();
    if (alert_thread_.joinable()) alert_thread_.join();
    if (ses_) {
      // abort() hands back a proxy whose destruction waits for the session's
      // end; tracker stop announces are bounded by stop_tracker_timeout.
      lt::session_proxy proxy = ses_->abort();
      ses_.reset();
      for (auto& [ih, t] : torrents) t->MarkClosed();
    } else {
      for (auto& [ih, t] : torrents) t->MarkClosed();
    }
    // Every piece that passed has been handed to its storage now.
    shared_->registry->Pool().Stop();
    // The engine may end without releasing a storage: closing it writes the
    // records of the pieces it wrote (a second close is harmless).
    for (auto& [ih, t] : torrents) {
      if (auto st = shared_->registry->Opened(ih)) (void)st->Close();
    }
    shared_->JoinTasks();
    for (auto& [ih, t] : torrents) t->ctx()->removal->EngineEnded();
    // Torrents removed just before: the engine that held them has ended too.
    std::vector<std::weak_ptr<RemovalLatch>> removing;
    {
      std::lock_guard lock(mu_);
      removing.swap(removing_);
    }
    for (auto& w : removing) {
      if (auto latch = w.lock()) latch->EngineEnded();
    }
    return Ok();
  }

  const std::vector<IceServer>& IceServers() const { return ice_servers_; }

  void Remove(const std::shared_ptr<LtTorrent>& t) {
    {
      std::lock_guard lock(mu_);
      auto it = torrents_.find(t->GetInfoHash());
      if (it == torrents_.end() || it->second != t) return;
      torrents_.erase(it);
      by_handle_.erase(t->handle());
    }
    if (shared_->webtorrent) shared_->webtorrent->RemoveTorrent(RawInfoHash(t->GetInfoHash()));
    try {
      if (ses_) {
        ses_->remove_torrent(t->handle());
        // A call that waits for the network thread, which has then run the
        // removal: no storage of the torrent opens after this.
        (void)ses_->is_paused();
      }
    } catch (...) {
    }
    shared_->registry->Forget(t->GetInfoHash());
    t->ctx()->removal->RemovedFromSession();
    {
      std::lock_guard lock(mu_);
      std::erase_if(removing_, [](const std::weak_ptr<RemovalLatch>& w) { return w.expired(); });
      removing_.push_back(t->ctx()->removal);
    }
    t->MarkClosed();
  }

  // Any thread: a peer only uTP reaches is dialled by the alert thread
  // (within its 200 ms wait), which owns the switch for outgoing uTP.
  void DialOverUtp(lt::torrent_handle h, const lt::tcp::endpoint& ep) {
    {
      std::lock_guard lock(utp_dials_mu_);
      utp_dials_.emplace_back(std::move(h), ep);
    }
  }

 private:
  struct Prepared {
    std::shared_ptr<TorrentContext> ctx;
    bool part_files = false;
    bool read_only = false;
    std::vector<bool> written;
  };

  Result<Prepared> Prepare(lt::add_torrent_params& p, const InfoHash& ih, const StorageChoice& storage,
                           const lt::torrent_info* ti) {
    Prepared out;
    out.ctx = std::make_shared<TorrentContext>();
    out.ctx->ih = ih;
    out.ctx->client = shared_;
    p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    p.max_connections = 200;
    if (config_.options.torrent_upload_limit > 0) p.upload_limit = config_.options.torrent_upload_limit;
    p.userdata = lt::client_data_t(out.ctx.get());

    const StorageChoice* choice = &storage;
    if (auto* fs = std::get_if<FileStorage>(&storage); fs && fs->base_dir.empty()) choice = &config_.default_storage;
    std::shared_ptr<TorrentStorage> opened;
    if (auto* custom = std::get_if<std::shared_ptr<StorageClient>>(choice)) {
      if (!*custom) return Error("adding torrent: no storage given");
      out.ctx->custom_storage = true;
      if (ti != nullptr) {
        auto o = (*custom)->OpenTorrent(GeometryOf(ti->files(), ti->info_hashes().get_best()));
        if (!o.ok()) return Wrap("opening storage", o.error());
        opened = *o;
        shared_->registry->SetOpened(ih, opened);
      }
      shared_->registry->Register(ih, *custom);
      p.save_path = ".";
    } else {
      const auto& fs = std::get<FileStorage>(*choice);
      if (fs.base_dir.empty()) return Error("path is empty");
      if (fs.root_name == "." || fs.root_name == ".." || fs.root_name.find('/') != std::string::npos) {
        return Error("adding torrent: unsafe root name " + fs.root_name);
      }
      out.ctx->root_name = fs.root_name;
      p.save_path = fs.base_dir;
      out.part_files = fs.part_files;
      out.read_only = fs.read_only;
      shared_->registry->SetReadOnly(ih, fs.read_only);
    }

    if (ti != nullptr) {
      int n = ti->num_pieces();
      std::vector<bool> have(static_cast<size_t>(n), false);
      if (opened) {
        // A caller's storage knows its own pieces (a seed generates them all).
        for (int i = 0; i < n; ++i) {
          auto c = opened->Completion(i);
          have[static_cast<size_t>(i)] = c.ok() && c->known && c->complete;
        }
      } else if (shared_->store) {
        auto stored = shared_->store->CompletePieces(ih, n);
        if (stored.ok()) have = std::move(*stored);
      }
      int count = static_cast<int>(std::count(have.begin(), have.end(), true));
      if (out.read_only && count == 0) {
        // An uploader's files on first add: taken as complete and checked
        // lazily before each piece is first sent.
        p.flags |= lt::torrent_flags::seed_mode;
        have.assign(static_cast<size_t>(n), true);
      } else {
        p.have_pieces.resize(n, false);
        for (int i = 0; i < n; ++i) {
          if (have[static_cast<size_t>(i)]) p.have_pieces.set_bit(lt::piece_index_t{i});
        }
        p.flags |= lt::torrent_flags::no_verify_files;
      }
      out.written = have;
      const auto& files = ti->files();
      // A torrent named "-" keeps no folder of its own.
      for (lt::file_index_t i{0}; i < files.end_file(); ++i) {
        std::string final_path = FinalFilePath(files, i, out.ctx->root_name);
        bool part = out.part_files && !out.ctx->custom_storage && count < n;
        if (part) {
          p.renamed_files[i] = final_path + ".part";
        } else if (final_path != files.file_path(i)) {
          p.renamed_files[i] = final_path;
        }
      }
      if (!out.read_only && count < n) {
        // Nothing is fetched until the owner asks (DownloadAll or priorities).
        // Piece priorities, not file priorities: a file at priority 0 sends
        // its pieces to libtorrent's own part file, which we do not use.
        p.piece_priorities.assign(static_cast<size_t>(n), lt::dont_download);
      }
    }
    if (out.read_only) p.flags |= lt::torrent_flags::upload_mode;
    return out;
  }

  Result<std::shared_ptr<Torrent>> AddPrepared(lt::add_torrent_params p, const InfoHash& ih,
                                               const StorageChoice& storage,
                                               std::shared_ptr<lt::torrent_info const> ti, Prepared prep,
                                               std::string magnet_name) {
    std::lock_guard add_lock(add_mu_);
    if (auto existing = FindTorrent(ih)) return existing;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("adding torrent: client is closed");
    }
    shared_->registry->SetRemovalLatch(ih, prep.ctx->removal);
    lt::error_code ec;
    lt::torrent_handle h = ses_->add_torrent(std::move(p), ec);
    if (ec) {
      shared_->registry->Forget(ih);
      return Error("adding torrent: " + ec.message());
    }
    auto t = std::make_shared<LtTorrent>(h, prep.ctx, ti, prep.part_files, prep.read_only, std::move(prep.written),
                                         std::move(magnet_name));
    prep.ctx->torrent = t;
    t->set_client(weak_from_this());
    {
      std::lock_guard lock(mu_);
      torrents_[ih] = t;
      by_handle_[h] = t;
    }
    t->Start();
    if (shared_->webtorrent) shared_->webtorrent->AddTorrent(RawInfoHash(ih));
    // A magnet torrent's metadata can arrive before the torrent is
    // registered above; its alert then found no torrent. Catch up.
    if (!ti) t->Resync();
    return std::shared_ptr<Torrent>(t);
  }

  void MergeMagnet(const std::shared_ptr<Torrent>& t, const lt::add_torrent_params& p) {
    std::vector<std::vector<std::string>> tiers;
    if (!p.trackers.empty()) tiers.push_back(p.trackers);
    (void)t->AddTrackers(tiers);
    std::vector<PeerAddress> peers;
    for (const auto& ep : p.peers) {
      if (config_.options.drop_local_magnet_addresses && IsLocalOnly(ep.address())) continue;
      peers.push_back(PeerAddress{ep.address().to_string(), ep.port(), "", "", false});
    }
    t->AddPeers(peers);
  }

  std::shared_ptr<LtTorrent> ByHandle(const lt::torrent_handle& h) {
    std::lock_guard lock(mu_);
    auto it = by_handle_.find(h);
    return it == by_handle_.end() ? nullptr : it->second;
  }

  void AlertLoop() {
    std::vector<lt::alert*> alerts;
    while (!stop_alerts_) {
      ses_->wait_for_alert(std::chrono::milliseconds(200));
      alerts.clear();
      ses_->pop_alerts(&alerts);
      for (lt::alert* a : alerts) {
        try {
          HandleAlert(a);
        } catch (const std::exception& e) {
          shared_->log.Errorf("handling engine alert {}: {}", a->what(), e.what());
        }
      }
      StartUtpDials();
      if (outgoing_utp_on_ && !utp_fallback_.UtpWanted(Clock::now())) SetOutgoingUtp(false);
    }
  }

  void LogAlert(const std::string& kind, const std::string& event, const std::string& msg, EngineLevel level) {
    EngineLogRecord r;
    r.text = config_.app_name + ": " + msg;
    r.level = level;
    r.names = {kind, event};
    log_handler_->Handle(r);
  }

  void HandleAlert(lt::alert* a) {
    if (auto* ls = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
      if (NetworkName(ls->socket_type) == "utp") {
        const int n = SizeUdpSocketBuffers(ls->port, kUdpSocketBufferBytes);
        shared_->log.Debugf("sized the buffers of {} UDP socket(s) on port {}", n, ls->port);
      }
      {
        std::lock_guard lock(mu_);
        if (listen_port_ == 0) listen_port_ = ls->port;
      }
      listening_.Fire();
      return;
    }
    if (auto* lf = lt::alert_cast<lt::listen_failed_alert>(a)) {
      {
        std::lock_guard lock(mu_);
        listen_error_ = lf->message();
      }
      shared_->log.Warnf("engine listen failed: {}", lf->message());
      // Another interface may still succeed; give it a moment.
      listen_failures_++;
      if (listen_failures_ >= static_cast<int>(config_.options.listen_addresses.size()) * 2) listening_.Fire();
      return;
    }
    if (lt::alert_cast<lt::alerts_dropped_alert>(a)) {
      shared_->log.Warnf("engine dropped alerts: {}", a->message());
      std::vector<std::shared_ptr<LtTorrent>> all;
      {
        std::lock_guard lock(mu_);
        for (auto& [ih, t] : torrents_) all.push_back(t);
      }
      for (auto& t : all) t->Resync();
      return;
    }
    if (auto* pl = lt::alert_cast<lt::peer_log_alert>(a)) {
      LogAlert("peer", pl->event_type, pl->message(), EngineLevel::kDebug);
      return;
    }
    if (auto* tl = lt::alert_cast<lt::torrent_log_alert>(a)) {
      std::string msg = tl->log_message();
      LogAlert("torrent", EventNameOf(msg), tl->message(), EngineLevel::kDebug);
      return;
    }
    if (auto* sl = lt::alert_cast<lt::log_alert>(a)) {
      std::string msg = sl->log_message();
      LogAlert("session", EventNameOf(msg), msg, EngineLevel::kDebug);
      return;
    }
    if (auto* pd = lt::alert_cast<lt::peer_disconnected_alert>(a)) {
      OnPeerClosed(*pd);
      return;
    }
    if (auto* pc = lt::alert_cast<lt::peer_connect_alert>(a)) {
      if (pc->direction == lt::peer_connect_alert::direction_t::out && NetworkName(pc->socket_type) == "utp") {
        utp_fallback_.UtpDialStarted(EndpointText(pc->endpoint));
      }
      return;
    }
    if (auto* ta = dynamic_cast<lt::torrent_alert*>(a)) {
      auto t = ByHandle(ta->handle);
      if (lt::alert_cast<lt::metadata_received_alert>(a)) {
        if (t) t->OnMetadata();
      } else if (auto* fr = lt::alert_cast<lt::file_renamed_alert>(a)) {
        if (t) t->OnFileRenamed(static_cast<int>(fr->index), true, "");
      } else if (auto* ff = lt::alert_cast<lt::file_rename_failed_alert>(a)) {
        if (t) t->OnFileRenamed(static_cast<int>(ff->index), false, ff->error.message());
      } else if (lt::alert_cast<lt::torrent_checked_alert>(a)) {
        if (t) t->OnChecked(a->timestamp());
      } else if (auto* hf = lt::alert_cast<lt::hash_failed_alert>(a)) {
        // A piece the program wrote itself (WritePiece) that fails its
        // check is reported here; its waiters must hear of it.
        if (t) t->NotifyPieceChange(static_cast<int>(hf->piece_index));
      } else if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) {
        if (t) t->SetFailure(Error("engine error: " + te->error.message()));
      }
    }
    if (a->category() & lt::alert_category::error) {
      LogAlert("alert", a->what(), a->message(), EngineLevel::kWarning);
    } else if (a->category() & lt::alert_category::performance_warning) {
      LogAlert("alert", a->what(), a->message(), EngineLevel::kWarning);
    }
  }

  void OnPeerClosed(const lt::peer_disconnected_alert& pd) {
    const PeerClose close = DescribePeerClose(pd.error, pd.op, pd.reason);
    auto entry = shared_->log.WithField("peer_id", HexString(std::string_view(pd.pid.data(), pd.pid.size())))
                     .WithField("network", NetworkName(pd.socket_type))
                     .WithField("remote_addr", EndpointText(pd.endpoint));
    if (auto t = ByHandle(pd.handle)) entry = entry.WithField("info_hash", t->GetInfoHash().Hex());
    entry = entry.WithField("reason", close.reason).WithField("event", "peer_closed");
    if (close.by_us) {
      entry.Info("Closed peer connection");
    } else if (close.dial_failed) {
      entry.Debug("Peer connection attempt failed");
      if (NetworkName(pd.socket_type) == "tcp") TryUtpFallback(pd);
    } else {
      entry.Debug("Peer connection ended by the other side");
    }
  }

  // A TCP dial failed: the peer is dialled again over uTP, when uTP is
  // allowed and the peer is not one reached over TCP only. A refused dial
  // reached the host, where nothing listens on that port: uTP would not
  // fare better, and the fallback would only switch uTP on for nothing.
  void TryUtpFallback(const lt::peer_disconnected_alert& pd) {
    if (!config_.options.outgoing_tcp || !config_.options.outgoing_utp) return;
    if (pd.error == boost::asio::error::connection_refused) return;
    const std::string ep = EndpointText(pd.endpoint);
    auto t = ByHandle(pd.handle);
    if (!t || t->TcpOnlyPeer(ep)) return;
    if (!utp_fallback_.TcpDialFailed(ep, Clock::now())) return;
    shared_->log.WithField("remote_addr", ep).Debug("TCP dial failed; trying the peer over uTP");
    SetOutgoingUtp(true);
    try {
      pd.handle.connect_peer(pd.endpoint, {}, lt::pex_utp | lt::pex_encryption);
    } catch (...) {
    }
  }

  void StartUtpDials() {
    std::vector<std::pair<lt::torrent_handle, lt::tcp::endpoint>> dials;
    {
      std::lock_guard lock(utp_dials_mu_);
      dials.swap(utp_dials_);
    }
    for (auto& [h, ep] : dials) {
      if (!config_.options.outgoing_utp) {
        shared_->log.WithField("remote_addr", EndpointText(ep)).Warn("Not dialling a relayed peer: outgoing uTP is off");
        continue;
      }
      // Without outgoing TCP, outgoing uTP is always on.
      if (config_.options.outgoing_tcp) {
        utp_fallback_.UtpDialWanted(EndpointText(ep), Clock::now());
        SetOutgoingUtp(true);
      }
      (void)DialPeer(h, ep, {}, lt::pex_utp | lt::pex_encryption);
    }
  }

  void SetOutgoingUtp(bool on) {
    if (on == outgoing_utp_on_) return;
    outgoing_utp_on_ = on;
    shared_->outgoing_utp.store(on);
    lt::settings_pack s;
    s.set_bool(lt::settings_pack::enable_outgoing_utp, on);
    ses_->apply_settings(std::move(s));
  }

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

void LtTorrent::DialOverUtp(const lt::tcp::endpoint& ep) {
  if (auto c = client_.lock()) c->DialOverUtp(h_, ep);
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

void LtTorrent::Drop() {
  if (auto c = client_.lock()) {
    c->Remove(shared_from_this());
  } else {
    MarkClosed();
    ctx_->removal->EngineEnded();
  }
}

}  // namespace

lt::torrent_handle LtHandleOf(const Torrent& t) {
  auto* lt_torrent = dynamic_cast<const LtTorrent*>(&t);
  return lt_torrent ? lt_torrent->handle() : lt::torrent_handle();
}

std::vector<webtorrent::TierUrl> WebSocketTrackersOf(const Torrent& t) {
  auto* lt_torrent = dynamic_cast<const LtTorrent*>(&t);
  return lt_torrent ? lt_torrent->ctx()->WsTrackers() : std::vector<webtorrent::TierUrl>{};
}

Result<std::shared_ptr<Client>> CreateTorrentClient(const std::string& peer_id, int listen_port,
                                                    const std::string& app_name, bool engine_debug,
                                                    TurnConfigProvider* turn_provider, bool disable_webtorrent,
                                                    bool disable_dht, bool disable_encryption,
                                                    StorageChoice default_storage,
                                                    std::vector<PeerCloseCallback> close_callbacks,
                                                    std::shared_ptr<PieceCompletionStore> piece_completion) {
  EngineConfig c;
  c.peer_id = peer_id;
  c.listen_port = listen_port;
  c.app_name = app_name;
  c.engine_debug = engine_debug;
  c.turn_provider = turn_provider;
  c.disable_webtorrent = disable_webtorrent;
  c.disable_dht = disable_dht;
  c.disable_encryption = disable_encryption;
  c.default_storage = std::move(default_storage);
  c.close_callbacks = std::move(close_callbacks);
  c.options.piece_completion = std::move(piece_completion);
  return CreateTorrentClient(std::move(c));
}

std::vector<IceServer> EngineIceServers(const Client& client) {
  if (auto* c = dynamic_cast<const LtClient*>(&client)) return c->IceServers();
  return {};
}

Result<std::shared_ptr<Client>> CreateTorrentClient(EngineConfig config) {
  std::string peer_id = config.peer_id.empty() ? NewPeerId() : config.peer_id;
  if (config.listen_port == 0) {
    // One port for every interface, so the port we publish accepts at
    // whichever of our addresses a peer learns.
    auto port = ChooseListenPort(config.options.listen_addresses);
    if (port.ok()) {
      config.listen_port = *port;
    } else {
      utils::Log().WithError(port.error()).Warn("engine listens on a port per interface");
    }
  }
  auto client = std::make_shared<LtClient>(std::move(config), peer_id);
  BR_TRY(client->Start());
  return std::shared_ptr<Client>(client);
}

}  // namespace brindlemo::torrentclient
