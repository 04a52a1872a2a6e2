#include "webrtc/connection.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <nice/interfaces.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <usrsctp.h>

#include <chrono>
#include <cstring>

#include "utils/log.h"
#include "webrtc/dtls_identity.h"

namespace brindlemo::webrtc {
namespace {

// Our SCTP port, as our descriptions announce it.
constexpr uint16_t kSctpPort = 5000;
// Path MTU for SCTP inside DTLS inside UDP (and TURN): safe on any path.
constexpr uint32_t kSctpMtu = 1200;
constexpr long kDtlsMtu = 1200;
// SCTP socket buffers: enough in flight for loopback and LAN speeds.
constexpr int kSctpBuffer = 4 * 1024 * 1024;
// UDP socket buffers of the selected pair.
constexpr int kUdpBuffer = 4 * 1024 * 1024;
// Streams each way, as browsers ask for.
constexpr uint16_t kSctpStreams = 1024;
// Send queue marks: Send refuses past the high mark, and the
// buffered-amount-low event fires once the queue is down to the low mark.
constexpr size_t kHighWater = 1024 * 1024;
constexpr size_t kLowWater = 256 * 1024;
// DTLS datagrams that arrive before the remote description is applied wait
// here; a handshake's first flight is a few datagrams, so this bound only
// stops a flood.
constexpr size_t kMaxEarlyDatagrams = 32;
constexpr size_t kMaxEarlyBytes = 64 * 1024;

// Data-channel payload protocol identifiers and open-protocol messages.
constexpr uint32_t kPpidControl = 50, kPpidText = 51, kPpidBinary = 53, kPpidTextEmpty = 56,
                   kPpidBinaryEmpty = 57;
constexpr uint8_t kDcepAck = 0x02, kDcepOpen = 0x03;

std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

BIO_METHOD* DatagramBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram");
    return m;
  }();
  return method;
}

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

struct sockaddr_conn ConnAddress(uint64_t id, uint16_t port) {
  struct sockaddr_conn a {};
#ifdef HAVE_SCONN_LEN
  a.sconn_len = sizeof a;
#endif
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  return a;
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

Connection::Connection(std::shared_ptr<LoopThread> loop, uint64_t id, PeerConnectionConfig config,
                       PeerConnectionCallbacks callbacks)
    : loop_(std::move(loop)), id_(id), config_(std::move(config)), callbacks_(std::move(callbacks)) {}

Connection::~Connection() = default;

// ---- Signalling ----

void Connection::CreateOffer(PeerConnection::DescriptionCallback done) {
  loop_->Post([self = shared_from_this(), done = std::move(done)]() mutable {
    if (self->started_ || self->Closed()) {
      done(Error(self->Closed() ? "connection is closed" : "connection already started"));
      return;
    }
    self->offerer_ = true;
    self->description_done_ = std::move(done);
    self->Start(true);
  });
}

void Connection::AcceptOffer(std::string offer, PeerConnection::DescriptionCallback done) {
  auto parsed = ParseSdp(offer);
  loop_->Post([self = shared_from_this(), parsed = std::move(parsed), done = std::move(done)]() mutable {
    if (!parsed.ok()) {
      auto err = Wrap("reading the remote offer", parsed.error());
      self->CloseNow(err.Text());
      done(err);
      return;
    }
    if (self->started_ || self->Closed()) {
      done(Error(self->Closed() ? "connection is closed" : "connection already started"));
      return;
    }
    self->remote_ = std::move(*parsed);
    self->description_done_ = std::move(done);
    self->Start(false);
  });
}

Status Connection::AcceptAnswer(std::string_view answer) {
  auto parsed = ParseSdp(answer);
  if (!parsed.ok()) {
    auto err = Wrap("reading the remote answer", parsed.error());
    loop_->Post([self = shared_from_this(), err] { self->CloseNow(err.Text()); });
    return err;
  }
  loop_->Post([self = shared_from_this(), remote = std::move(*parsed)]() mutable {
    if (self->Closed()) return;
    if (!self->offerer_ || self->remote_ || self->description_done_) {
      self->CloseNow("remote answer given in the wrong state");
      return;
    }
    if (remote.setup == DtlsSetup::ActPass) {
      self->CloseNow("remote answer has setup actpass");
      return;
    }
    self->remote_ = std::move(remote);
    auto applied = self->ApplyRemote(*self->remote_);
    if (!applied.ok()) self->CloseNow(applied.error().Text());
  });
  return Ok();
}

void Connection::Start(bool controlling) {
  started_ = true;
  state_ = PeerConnectionState::Connecting;
  open_timer_ = g_timeout_source_new(static_cast<guint>(config_.open_timeout.count()));
  g_source_set_callback(
      open_timer_,
      [](gpointer self) {
        static_cast<Connection*>(self)->OpenTimedOut();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(open_timer_, loop_->Context());

  agent_ = nice_agent_new(loop_->Context(), NICE_COMPATIBILITY_RFC5245);
  g_object_set(agent_, "controlling-mode", controlling, "ice-tcp", FALSE, "force-relay", config_.relay_only, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "upnp") != nullptr)
    g_object_set(agent_, "upnp", FALSE, nullptr);
  stream_ = nice_agent_add_stream(agent_, 1);
  batch_ = std::make_unique<DatagramBatch>(loop_->Context());
  batch_->OnSent(
      [](void* data, DatagramBatch::Sent sent) {
        auto* self = static_cast<Connection*>(data);
        self->wire_bytes_sent_ += sent.bytes;
        self->packets_sent_ += sent.datagrams;
      },
      this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(OnNiceGatheringDone), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(OnNiceState), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(OnNicePair), this);
  nice_agent_attach_recv(agent_, stream_, 1, loop_->Context(), OnNiceRecv, this);
  ResolveServers();
}

void Connection::OpenTimedOut() {
  open_timer_ = nullptr;
  if (!channel_open_)
    CloseNow(fmt::format("not open within {} s", std::chrono::duration<double>(config_.open_timeout).count()));
}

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

void Connection::OnGatheringDone() {
  if (Closed() || !description_done_) return;
  gchar *ufrag = nullptr, *pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  auto identity = ProcessDtlsIdentity();
  SessionDescription local;
  local.ice_ufrag = ufrag;
  local.ice_pwd = pwd;
  g_free(ufrag);
  g_free(pwd);
  local.fingerprint = (*identity)->fingerprint;
  local.sctp_port = kSctpPort;
  local.max_message_size = config_.max_message_size;
  if (remote_) {
    local.mid = remote_->mid;
    local.setup = dtls_client_ ? DtlsSetup::Active : DtlsSetup::Passive;
  }
  GSList* candidates = nice_agent_get_local_candidates(agent_, stream_, 1);
  for (GSList* i = candidates; i != nullptr; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (config_.relay_only && c->type != NICE_CANDIDATE_TYPE_RELAYED) continue;
    gchar* line = nice_agent_generate_local_candidate_sdp(agent_, c);
    std::string_view text(line);
    if (text.starts_with("a=")) text.remove_prefix(2);
    local.candidates.emplace_back(text);
    g_free(line);
  }
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  uint64_t session = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&session), sizeof session);
  auto done = std::move(description_done_);
  description_done_ = nullptr;
  done(WriteSdp(local, session >> 2));
}

Status Connection::ApplyRemote(const SessionDescription& remote) {
  auto identity = ProcessDtlsIdentity();
  if (!identity.ok()) return Wrap("DTLS identity", identity.error());
  // The answerer takes the DTLS client role unless the offer insists.
  dtls_client_ = offerer_ ? remote.setup == DtlsSetup::Passive : remote.setup != DtlsSetup::Active;
  max_message_size_ = remote.max_message_size == 0
                          ? config_.max_message_size
                          : std::min<uint64_t>(remote.max_message_size, config_.max_message_size);

  ssl_ = SSL_new((*identity)->context);
  if (ssl_ == nullptr) return Error("making the DTLS session: " + OpenSslErrorText());
  dtls_in_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(dtls_in_, -1);
  BIO_METHOD* method = DatagramBioMethod();
  BIO_meth_set_write(method, BioWrite);
  BIO_meth_set_ctrl(method, BioCtrl);
  BIO* out = BIO_new(method);
  BIO_set_data(out, this);
  BIO_set_init(out, 1);
  SSL_set_bio(ssl_, dtls_in_, out);
  SSL_set_mtu(ssl_, kDtlsMtu);
  DTLS_set_link_mtu(ssl_, kDtlsMtu);
  if (dtls_client_) SSL_set_connect_state(ssl_);
  else SSL_set_accept_state(ssl_);
  {
    std::lock_guard lock(stats_mutex_);
    dtls_state_ = "connecting";
  }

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

  ContinueHandshake();
  while (!Closed() && !early_datagrams_.empty()) {
    std::string datagram = std::move(early_datagrams_.front());
    early_datagrams_.pop_front();
    FeedDtls(datagram.data(), datagram.size());
  }
  early_bytes_ = 0;
  return Ok();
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

void Connection::OnDatagram(const char* data, size_t length) {
  if (Closed() || length == 0) return;
  wire_bytes_received_ += length;
  ++packets_received_;
  auto first = static_cast<uint8_t>(data[0]);
  // Demultiplexing by the first byte: 20-63 is DTLS; nothing else is ours.
  if (first < 20 || first > 63) return;
  if (ssl_ == nullptr) {
    if (early_datagrams_.size() < kMaxEarlyDatagrams && early_bytes_ + length <= kMaxEarlyBytes) {
      early_datagrams_.emplace_back(data, length);
      early_bytes_ += length;
    }
    return;
  }
  FeedDtls(data, length);
}

// ---- DTLS ----

int Connection::BioWrite(BIO* bio, const char* data, int length) {
  return static_cast<Connection*>(BIO_get_data(bio))->WriteDatagram(data, static_cast<size_t>(length));
}

int Connection::WriteDatagram(const char* data, size_t length) {
  if (agent_ == nullptr) return -1;
  // Each DTLS record goes out as one datagram. A full socket drops it, as
  // the network would; SCTP and DTLS retransmit.
  if (handshake_done_ && batch_->Add(data, length)) return static_cast<int>(length);
  gint sent = nice_agent_send(agent_, stream_, 1, static_cast<guint>(length), data);
  if (sent > 0) {
    wire_bytes_sent_ += length;
    ++packets_sent_;
  }
  return static_cast<int>(length);
}

long Connection::BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kDtlsMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

void Connection::FeedDtls(const char* data, size_t length) {
  BIO_write(dtls_in_, data, static_cast<int>(length));
  if (!handshake_done_) ContinueHandshake();
  if (!Closed() && handshake_done_) ReadDtls();
}

void Connection::ContinueHandshake() {
  if (Closed() || ssl_ == nullptr || handshake_done_) return;
  // The client speaks first, once ICE has a working pair; the server waits
  // for the client's hello.
  if (dtls_client_ && !ice_connected_) return;
  handshake_started_ = true;
  int r = SSL_do_handshake(ssl_);
  if (r != 1) {
    int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      {
        std::lock_guard lock(stats_mutex_);
        dtls_state_ = "failed";
      }
      CloseNow("DTLS handshake failed: " + OpenSslErrorText());
    }
    return;
  }
  X509* peer = SSL_get1_peer_certificate(ssl_);
  std::string fingerprint = peer != nullptr ? CertificateFingerprint(peer) : "";
  X509_free(peer);
  if (fingerprint.empty() || fingerprint != remote_->fingerprint) {
    {
      std::lock_guard lock(stats_mutex_);
      dtls_state_ = "failed";
    }
    CloseNow("DTLS certificate does not match the remote fingerprint");
    return;
  }
  handshake_done_ = true;
  {
    std::lock_guard lock(stats_mutex_);
    dtls_state_ = "connected";
    dtls_cipher_ = SSL_get_cipher_name(ssl_);
  }
  StartSctp();
}

void Connection::ReadDtls() {
  char buffer[16 * 1024 + 512];
  while (!Closed()) {
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) {
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
      CloseNow(err == SSL_ERROR_ZERO_RETURN ? "the peer closed DTLS" : "DTLS read failed: " + OpenSslErrorText());
      return;
    }
    if (sctp_ != nullptr) usrsctp_conninput(reinterpret_cast<void*>(static_cast<uintptr_t>(id_)), buffer, n, 0);
  }
  if (sctp_pending_) ProcessSctp();
}

// ---- SCTP ----

int Connection::OnSctpOutput(const void* data, size_t length) {
  if (Closed() || ssl_ == nullptr || !handshake_done_) return -1;
  int n = SSL_write(ssl_, data, static_cast<int>(length));
  if (n <= 0) {
    DeferClose("DTLS write failed: " + OpenSslErrorText());
    return -1;
  }
  return 0;
}

void Connection::StartSctp() {
  void* address = reinterpret_cast<void*>(static_cast<uintptr_t>(id_));
  usrsctp_register_address(address);
  sctp_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sctp_ == nullptr) {
    CloseNow(fmt::format("making the SCTP socket: {}", std::strerror(errno)));
    return;
  }
  // Events only mark the connection; they are handled once the SCTP call
  // that raised them has returned (after each input and on the tick). An
  // event raised by SCTP's timers on another thread is handed over.
  usrsctp_set_upcall(
      sctp_,
      [](struct socket*, void* arg, int) {
        auto id = reinterpret_cast<uintptr_t>(arg);
        LoopThread* owner = OwnerThread(id);
        if (owner == nullptr) return;
        if (owner->InLoopThread()) {
          if (Connection* c = owner->Find(id)) c->MarkSctpPending();
          return;
        }
        owner->Post([owner, id] {
          if (Connection* c = owner->Find(id)) c->ProcessSctp();
        });
      },
      address);
  usrsctp_set_non_blocking(sctp_, 1);
  struct linger linger {1, 0};
  usrsctp_setsockopt(sctp_, SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
  int buffer = kSctpBuffer;
  usrsctp_setsockopt(sctp_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  usrsctp_setsockopt(sctp_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  int on = 1;
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  struct sctp_assoc_value reset {};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT, SCTP_SHUTDOWN_EVENT}) {
    struct sctp_event event {};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
  }
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kSctpStreams;
  init.sinit_max_instreams = kSctpStreams;
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  struct sctp_paddrparams params {};
  params.spp_pathmtu = kSctpMtu;
  params.spp_flags = SPP_PMTUD_DISABLE;
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);

  auto local = ConnAddress(id_, kSctpPort);
  if (usrsctp_bind(sctp_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) < 0) {
    CloseNow(fmt::format("binding the SCTP socket: {}", std::strerror(errno)));
    return;
  }
  auto remote = ConnAddress(id_, remote_->sctp_port);
  if (usrsctp_connect(sctp_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) < 0 && errno != EINPROGRESS) {
    CloseNow(fmt::format("connecting SCTP: {}", std::strerror(errno)));
    return;
  }
}

void Connection::ProcessSctp() {
  sctp_pending_ = false;
  if (Closed() || sctp_ == nullptr) return;
  if (receive_buffer_.empty()) receive_buffer_.resize(64 * 1024);
  // Held back: what arrives waits in SCTP's receive buffer, whose window
  // closes on the peer once full.
  while (!Closed() && (receiving_.load() || !channel_open_)) {
    struct sctp_rcvinfo info {};
    socklen_t info_length = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    ssize_t n = usrsctp_recvv(sctp_, receive_buffer_.data(), receive_buffer_.size(), nullptr, nullptr, &info,
                              &info_length, &info_type, &flags);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) break;
      CloseNow(fmt::format("SCTP receive failed: {}", std::strerror(errno)));
      return;
    }
    if (n == 0) {
      CloseNow("SCTP association closed");
      return;
    }
    std::string_view chunk(receive_buffer_.data(), static_cast<size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      OnSctpNotification(chunk.data(), chunk.size());
      continue;
    }
    if (reassembly_.size() + chunk.size() > config_.max_message_size) {
      CloseNow(fmt::format("the peer sent a message larger than {} bytes", config_.max_message_size));
      return;
    }
    if (!(flags & MSG_EOR) || !reassembly_.empty()) {
      reassembly_.append(chunk);
      if (!(flags & MSG_EOR)) continue;
      std::string whole = std::move(reassembly_);
      reassembly_.clear();
      OnSctpMessage(info.rcv_sid, ntohl(info.rcv_ppid), whole);
    } else {
      OnSctpMessage(info.rcv_sid, ntohl(info.rcv_ppid), chunk);
    }
  }
  Flush();
}

void Connection::OnSctpNotification(const char* data, size_t length) {
  if (length < 8) return;
  const auto* n = reinterpret_cast<const union sctp_notification*>(data);
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (length < sizeof(struct sctp_assoc_change)) return;
      uint16_t state = n->sn_assoc_change.sac_state;
      if (state == SCTP_COMM_UP) {
        if (sctp_up_) return;
        sctp_up_ = true;
        if (offerer_) {
          // Stream ids: even on the DTLS client's side, odd on the server's.
          sid_ = dtls_client_ ? 0 : 1;
          std::string open{char(kDcepOpen), 0, 0, 0, 0, 0, 0, 0};
          uint16_t label = htons(static_cast<uint16_t>(config_.label.size()));
          open.append(reinterpret_cast<const char*>(&label), 2);
          open.append(2, '\0');
          open += config_.label;
          if (SendRaw(*sid_, kPpidControl, open) < 0) CloseNow("sending the data-channel open failed");
        }
      } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        CloseNow("SCTP association lost");
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& e = n->sn_strreset_event;
      size_t count = (std::min<size_t>(e.strreset_length, length) - sizeof e) / sizeof(uint16_t);
      if (!(e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) || !sid_) break;
      for (size_t i = 0; i < count; ++i)
        if (e.strreset_stream_list[i] == *sid_) {
          CloseNow("the peer closed the data channel");
          return;
        }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      CloseNow("the peer shut SCTP down");
      break;
    default:
      break;
  }
}

void Connection::OnSctpMessage(uint16_t sid, uint32_t ppid, std::string_view data) {
  if (ppid == kPpidControl) {
    if (data.empty()) return;
    if (static_cast<uint8_t>(data[0]) == kDcepOpen && !offerer_ && !sid_) {
      if (data.size() < 12) {
        CloseNow("malformed data-channel open");
        return;
      }
      sid_ = sid;
      if (SendRaw(sid, kPpidControl, std::string(1, char(kDcepAck))) < 0) {
        CloseNow("sending the data-channel ack failed");
        return;
      }
      OnChannelOpen();
    } else if (static_cast<uint8_t>(data[0]) == kDcepAck && offerer_ && sid_ == sid && !channel_open_) {
      OnChannelOpen();
    }
    // A second channel, or an open sent to the opener, is not ours to take.
    return;
  }
  if (!channel_open_ || sid != sid_) return;
  bool binary;
  switch (ppid) {
    case kPpidBinary:
      binary = true;
      break;
    case kPpidText:
      binary = false;
      break;
    case kPpidBinaryEmpty:
      binary = true;
      data = {};
      break;
    case kPpidTextEmpty:
      binary = false;
      data = {};
      break;
    default:
      return;
  }
  ++messages_received_;
  bytes_received_ += data.size();
  if (callbacks_.on_message) callbacks_.on_message(data, binary);
}

void Connection::OnChannelOpen() {
  channel_open_ = true;
  state_ = PeerConnectionState::Open;
  if (open_timer_ != nullptr) {
    g_source_destroy(open_timer_);
    g_source_unref(open_timer_);
    open_timer_ = nullptr;
  }
  if (callbacks_.on_open) callbacks_.on_open();
}

int Connection::SendRaw(uint16_t sid, uint32_t ppid, std::string_view data) {
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  // Empty messages travel as one zero byte under their own identifiers.
  static const char kZero = 0;
  const char* bytes = data.empty() ? &kZero : data.data();
  size_t size = data.empty() ? 1 : data.size();
  ssize_t n = usrsctp_sendv(sctp_, bytes, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  return n < 0 ? -1 : 0;
}

bool Connection::Send(std::string_view data, bool binary) {
  if (state_.load() != PeerConnectionState::Open || data.size() > max_message_size_.load()) return false;
  uint32_t ppid = binary ? (data.empty() ? kPpidBinaryEmpty : kPpidBinary) : (data.empty() ? kPpidTextEmpty : kPpidText);
  bool post = false;
  {
    std::lock_guard lock(send_mutex_);
    size_t queued = buffered_.load();
    if (queued > 0 && queued + data.size() > kHighWater) {
      want_low_ = true;
      return false;
    }
    // On our own thread with nothing queued, SCTP takes the message
    // straight from the caller's buffer, saving a copy.
    if (queue_.empty() && loop_->InLoopThread() && !Closed() && sctp_ != nullptr && sid_) {
      if (SendRaw(*sid_, ppid, data) == 0) {
        ++messages_sent_;
        bytes_sent_ += data.size();
        return true;
      }
      if (errno != EWOULDBLOCK && errno != EAGAIN) {
        DeferClose(fmt::format("SCTP send failed: {}", std::strerror(errno)));
        return false;
      }
    }
    queue_.push_back({std::string(data), ppid});
    buffered_ += data.size();
    if (!flush_posted_) flush_posted_ = post = true;
  }
  // Never flushed inline: Flush may report buffered-amount-low, which must
  // not run inside the caller's Send.
  if (post) loop_->Post([self = shared_from_this()] { self->Flush(); });
  return true;
}

void Connection::Flush() {
  {
    std::lock_guard lock(send_mutex_);
    flush_posted_ = false;
  }
  if (Closed() || sctp_ == nullptr || !sid_) return;
  bool fire_low = false;
  for (;;) {
    Outgoing* front;
    {
      std::lock_guard lock(send_mutex_);
      if (queue_.empty()) break;
      // Other threads only append, which keeps this element where it is.
      front = &queue_.front();
    }
    if (SendRaw(*sid_, front->ppid, front->data) < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) break;
      CloseNow(fmt::format("SCTP send failed: {}", std::strerror(errno)));
      return;
    }
    ++messages_sent_;
    bytes_sent_ += front->data.size();
    std::lock_guard lock(send_mutex_);
    buffered_ -= front->data.size();
    queue_.pop_front();
    if (want_low_ && buffered_.load() <= kLowWater) {
      want_low_ = false;
      fire_low = true;
    }
  }
  if (fire_low && callbacks_.on_buffered_amount_low) callbacks_.on_buffered_amount_low();
}

void Connection::OnTick() {
  if (Closed()) return;
  if (ssl_ != nullptr && handshake_started_ && !handshake_done_) {
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      CloseNow("DTLS handshake timed out");
      return;
    }
  }
  if (sctp_pending_) ProcessSctp();
}

void Connection::SetReceiving(bool on) {
  bool was = receiving_.exchange(on);
  if (on && !was) {
    loop_->Post([self = shared_from_this()] { self->ProcessSctp(); });
  }
}

// ---- Closing ----

void Connection::Close() {
  loop_->Post([self = shared_from_this()] { self->CloseNow("closed locally"); });
}

void Connection::DeferClose(std::string reason) {
  loop_->Post([self = shared_from_this(), reason = std::move(reason)] { self->CloseNow(reason); });
}

void Connection::CloseNow(const std::string& reason) {
  if (Closed()) return;
  bool was_new = state_.load() == PeerConnectionState::New;
  state_ = PeerConnectionState::Closed;
  if (!was_new) utils::Log().Infof("webrtc: connection {} closed: {}", id_, reason);
  for (GSource** timer : {&open_timer_, &resolve_timer_}) {
    if (*timer == nullptr) continue;
    g_source_destroy(*timer);
    g_source_unref(*timer);
    *timer = nullptr;
  }
  if (resolving_ != nullptr) {
    g_cancellable_cancel(resolving_);
    g_object_unref(resolving_);
    resolving_ = nullptr;
  }
  if (sctp_ != nullptr) {
    // Linger zero: the association ends with an ABORT, sent while DTLS is
    // still up.
    usrsctp_close(sctp_);
    sctp_ = nullptr;
    usrsctp_deregister_address(reinterpret_cast<void*>(static_cast<uintptr_t>(id_)));
  }
  if (ssl_ != nullptr) {
    if (handshake_done_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    batch_->SendNow();
    ssl_ = nullptr;
    std::lock_guard lock(stats_mutex_);
    if (dtls_state_ != "failed") dtls_state_ = "closed";
  }
  if (agent_ != nullptr) {
    // The agent may be inside one of its own callbacks right now: take it
    // apart on a later turn of the loop.
    g_signal_handlers_disconnect_by_data(agent_, this);
    batch_.reset();
    NiceAgent* agent = agent_;
    guint stream = stream_;
    agent_ = nullptr;
    loop_->Post([agent, stream, context = loop_->Context()] {
      nice_agent_attach_recv(agent, stream, 1, context, nullptr, nullptr);
      nice_agent_close_async(
          agent, [](GObject* source, GAsyncResult*, gpointer) { g_object_unref(source); }, nullptr);
    });
  }
  {
    std::lock_guard lock(send_mutex_);
    queue_.clear();
    buffered_ = 0;
  }
  auto callbacks = std::move(callbacks_);
  callbacks_ = {};
  if (description_done_) {
    auto done = std::move(description_done_);
    description_done_ = nullptr;
    done(Error(reason));
  }
  if (callbacks.on_close) callbacks.on_close(reason);
  // One of them may be running further up this stack (it called Send, which
  // failed and closed): free them on a later turn.
  loop_->Post([dropped = std::move(callbacks)] {});
  loop_->Retire(id_);
}

// ---- Statistics ----

nlohmann::json Connection::Stats() const {
  double now = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(stats_mutex_);
  auto state = state_.load();
  nlohmann::json report = nlohmann::json::object();
  std::string channel_state = state == PeerConnectionState::Open     ? "open"
                              : state == PeerConnectionState::Closed ? "closed"
                                                                     : "connecting";
  report["D1"] = {{"id", "D1"},
                  {"type", "data-channel"},
                  {"timestamp", now},
                  {"label", config_.label},
                  {"protocol", ""},
                  {"state", channel_state},
                  {"messagesSent", messages_sent_.load()},
                  {"bytesSent", bytes_sent_.load()},
                  {"messagesReceived", messages_received_.load()},
                  {"bytesReceived", bytes_received_.load()}};
  nlohmann::json transport = {{"id", "T01"},
                              {"type", "transport"},
                              {"timestamp", now},
                              {"bytesSent", wire_bytes_sent_.load()},
                              {"bytesReceived", wire_bytes_received_.load()},
                              {"packetsSent", packets_sent_.load()},
                              {"packetsReceived", packets_received_.load()},
                              {"dtlsState", dtls_state_}};
  if (!dtls_cipher_.empty()) transport["dtlsCipher"] = dtls_cipher_;
  if (!local_candidate_.is_null() && !remote_candidate_.is_null()) {
    std::string local_id = "I" + std::string(local_candidate_["address"]) + "_" +
                           std::to_string(int(local_candidate_["port"]));
    std::string remote_id = "I" + std::string(remote_candidate_["address"]) + "_" +
                            std::to_string(int(remote_candidate_["port"]));
    std::string pair_id = "CP" + local_id.substr(1) + "-" + remote_id.substr(1);
    transport["selectedCandidatePairId"] = pair_id;
    report[pair_id] = {{"id", pair_id},
                       {"type", "candidate-pair"},
                       {"timestamp", now},
                       {"transportId", "T01"},
                       {"localCandidateId", local_id},
                       {"remoteCandidateId", remote_id},
                       {"state", "succeeded"},
                       {"nominated", true},
                       {"bytesSent", wire_bytes_sent_.load()},
                       {"bytesReceived", wire_bytes_received_.load()},
                       {"packetsSent", packets_sent_.load()},
                       {"packetsReceived", packets_received_.load()}};
    for (auto [id, entry] : {std::pair{local_id, local_candidate_}, std::pair{remote_id, remote_candidate_}}) {
      entry["id"] = id;
      entry["timestamp"] = now;
      entry["transportId"] = "T01";
      report[id] = entry;
    }
  }
  report["T01"] = transport;
  return report;
}

}  // namespace brindlemo::webrtc
