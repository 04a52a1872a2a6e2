#include <sys/socket.h>
#include <gio/gio.h>
#include <nice/interfaces.h>

#include "utils/log.h"
#include "webrtc/connection.h"

namespace brindlemo::webrtc {
namespace {

// UDP socket buffers of the selected pair.
constexpr int kUdpBuffer = 4 * 1024 * 1024;

const char* CandidateType(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "unknown";
}

nlohmann::json CandidateEntry(NiceCandidate* c, const char* type) {
  char address[NICE_ADDRESS_STRING_LEN] = "";
  nice_address_to_string(&c->addr, address);
  return {{"type", type},
          {"address", address},
          {"port", nice_address_get_port(&c->addr)},
          {"protocol", c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp"},
          {"candidateType", CandidateType(c->type)},
          {"priority", c->priority}};
}

// libnice leaves loopback addresses out. On a host (or network namespace)
// with no other address, offer loopback rather than nothing, so peers on
// the same host can still meet.
void AddLoopbackWhenAlone(NiceAgent* agent) {
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  bool alone = ips == nullptr;
  g_list_free_full(ips, g_free);
  if (!alone) return;
  NiceAddress address;
  nice_address_init(&address);
  nice_address_set_from_string(&address, "127.0.0.1");
  nice_agent_add_local_address(agent, &address);
}

// Resolution of one STUN/TURN host on GIO's resolver threads; the answer
// comes back on the connection's loop thread, and is ignored once the
// connection is gone.
struct ResolveJob {
  std::weak_ptr<Connection> connection;
  size_t index;
};

}  // namespace
// ---- STUN and TURN servers ----

void Connection::ResolveServers() {
  for (const auto& server : config_.ice_servers) {
    for (const auto& url : server.urls) {
      auto parsed = ParseIceServerUrl(url);
      if (!parsed.ok()) {
        utils::Log().Warnf("webrtc: skipping ICE server: {}", parsed.error().Text());
        continue;
      }
      if (parsed->kind != IceServerUrl::Kind::Stun && (server.username.empty() || server.credential.empty())) {
        utils::Log().Warnf("webrtc: skipping TURN server {} without user name or credential", url);
        continue;
      }
      servers_.push_back({*parsed, g_hostname_is_ip_address(parsed->host.c_str()) ? parsed->host : "", &server});
    }
  }
  resolving_ = g_cancellable_new();
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (!servers_[i].address.empty()) continue;
    ++resolves_pending_;
    g_resolver_lookup_by_name_async(
        g_resolver_get_default(), servers_[i].url.host.c_str(), resolving_,
        [](GObject* resolver, GAsyncResult* result, gpointer data) {
          std::unique_ptr<ResolveJob> job(static_cast<ResolveJob*>(data));
          GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, nullptr);
          std::string address;
          // libnice's servers are IPv4 or IPv6 numbers; take the first.
          if (addresses != nullptr) {
            gchar* text = g_inet_address_to_string(G_INET_ADDRESS(addresses->data));
            address = text;
            g_free(text);
            g_resolver_free_addresses(addresses);
          }
          if (auto self = job->connection.lock()) self->OnResolved(job->index, address);
        },
        new ResolveJob{weak_from_this(), i});
  }
  if (resolves_pending_ == 0) {
    Gather();
    return;
  }
  resolve_timer_ = g_timeout_source_new(static_cast<guint>(config_.resolve_timeout.count()));
  g_source_set_callback(
      resolve_timer_,
      [](gpointer data) {
        auto* self = static_cast<Connection*>(data);
        self->resolve_timer_ = nullptr;
        utils::Log().Warnf("webrtc: ICE servers not resolved within {} ms, going on without them",
                           self->config_.resolve_timeout.count());
        g_cancellable_cancel(self->resolving_);
        self->Gather();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(resolve_timer_, loop_->Context());
}

void Connection::OnResolved(size_t index, std::string address) {
  if (Closed() || gathering_started_) return;
  if (address.empty()) utils::Log().Warnf("webrtc: could not resolve ICE server {}", servers_[index].url.host);
  servers_[index].address = std::move(address);
  if (--resolves_pending_ == 0) Gather();
}

void Connection::Gather() {
  if (Closed() || gathering_started_) return;
  gathering_started_ = true;
  if (resolve_timer_ != nullptr) {
    g_source_destroy(resolve_timer_);
    g_source_unref(resolve_timer_);
    resolve_timer_ = nullptr;
  }
  bool stun_set = false;
  for (const auto& s : servers_) {
    if (s.address.empty()) continue;
    if (s.url.kind == IceServerUrl::Kind::Stun) {
      // libnice takes one STUN server per agent.
      if (stun_set) continue;
      g_object_set(agent_, "stun-server", s.address.c_str(), "stun-server-port", guint(s.url.port), nullptr);
      stun_set = true;
    } else {
      auto type = s.url.kind == IceServerUrl::Kind::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
      nice_agent_set_relay_info(agent_, stream_, 1, s.address.c_str(), s.url.port, s.server->username.c_str(),
                                s.server->credential.c_str(), type);
    }
  }
  AddLoopbackWhenAlone(agent_);
  // The answerer applies the offer first: gathering may finish inside the
  // call below, and the answer it then writes needs our DTLS role.
  if (remote_) {
    auto applied = ApplyRemote(*remote_);
    if (!applied.ok()) {
      CloseNow(applied.error().Text());
      return;
    }
  }
  if (!nice_agent_gather_candidates(agent_, stream_)) CloseNow("ICE could not gather candidates");
}

void Connection::SetRemoteCandidates(const SessionDescription& remote) {
  nice_agent_set_remote_credentials(agent_, stream_, remote.ice_ufrag.c_str(), remote.ice_pwd.c_str());
  GSList* candidates = nullptr;
  for (const auto& line : remote.candidates) {
    // Browsers hide host addresses behind mDNS names, which libnice cannot
    // resolve; their checks still reach us and become peer-reflexive pairs.
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, ("a=" + line).c_str());
    if (c == nullptr) continue;
    candidates = g_slist_append(candidates, c);
  }
  if (candidates != nullptr) nice_agent_set_remote_candidates(agent_, stream_, 1, candidates);
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
}

// ---- ICE ----

void Connection::OnNiceRecv(NiceAgent*, guint, guint, guint length, gchar* data, gpointer self) {
  static_cast<Connection*>(self)->OnDatagram(data, length);
}

void Connection::OnNiceGatheringDone(NiceAgent*, guint, gpointer self) {
  static_cast<Connection*>(self)->OnGatheringDone();
}

void Connection::OnNiceState(NiceAgent*, guint, guint, guint state, gpointer self) {
  static_cast<Connection*>(self)->OnComponentState(state);
}

void Connection::OnNicePair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote, gpointer self) {
  static_cast<Connection*>(self)->OnSelectedPair(local, remote);
}

void Connection::OnComponentState(guint state) {
  if (Closed()) return;
  if (state == NICE_COMPONENT_STATE_FAILED) {
    CloseNow("ICE failed");
  } else if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
    ice_connected_ = true;
    ContinueHandshake();
  }
}

void Connection::OnSelectedPair(NiceCandidate* local, NiceCandidate* remote) {
  // The default UDP receive buffer (about 200 KiB) overflows while the loop
  // is busy, and each loss halves SCTP's window; ask for more (the kernel
  // caps it at net.core.rmem_max).
  int fd = -1;
  if (GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, 1)) {
    fd = g_socket_get_fd(socket);
    int size = kUdpBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // The agent keeps its socket open until it is closed itself.
    g_object_unref(socket);
  }
  // A plain UDP pair: data datagrams may leave in batches from the pair's
  // socket. Relayed ones need the agent's TURN framing.
  if (fd >= 0 && local->type != NICE_CANDIDATE_TYPE_RELAYED && local->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
    struct sockaddr_storage peer {};
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<struct sockaddr*>(&peer));
    socklen_t length = peer.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    batch_->Target(fd, reinterpret_cast<struct sockaddr*>(&peer), length);
  } else {
    batch_->Target(-1, nullptr, 0);
  }
  std::lock_guard lock(stats_mutex_);
  local_candidate_ = CandidateEntry(local, "local-candidate");
  remote_candidate_ = CandidateEntry(remote, "remote-candidate");
}

}  // namespace brindlemo::webrtc
