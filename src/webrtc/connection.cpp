/*
 * Drives a peer connection's signalling, its periodic tick and its teardown. Public calls post a
 * task to the loop thread, where the ICE, DTLS and SCTP objects are used without locks. Start
 * builds the ICE agent, OnGatheringDone hands the local description to the stored callback, and
 * ApplyRemote creates the DTLS session and begins the handshake. Every ending goes through
 * CloseNow, which acts once and takes the layers down from SCTP through DTLS to ICE.
 */
#include "webrtc/connection.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <openssl/rand.h>
#include <usrsctp.h>

#include <chrono>

#include "utils/log.h"
#include "webrtc/dtls_identity.h"

namespace brindlemo::webrtc {

Connection::Connection(std::shared_ptr<LoopThread> loop, uint64_t id, PeerConnectionConfig config,
                       PeerConnectionCallbacks callbacks)
    : loop_(std::move(loop)), id_(id), config_(std::move(config)), callbacks_(std::move(callbacks)) {}

Connection::~Connection() = default;

// ---- Signalling ----

void Connection::CreateOffer(PeerConnection::DescriptionCallback done) {
  // The captured shared_ptr keeps the connection alive until the task has run. started_ is tested
  // inside the task because it belongs to the loop thread.
  loop_->Post([self = shared_from_this(), done = std::move(done)]() mutable {
    if (self->started_ || self->Closed()) {
      done(Error(self->Closed() ? "connection is closed" : "connection already started"));
      return;
    }
    self->offerer_ = true;
    // Held until OnGatheringDone delivers the description or CloseNow delivers an error, whichever
    // comes first.
    self->description_done_ = std::move(done);
    self->Start(true);
  });
}

void Connection::AcceptOffer(std::string offer, PeerConnection::DescriptionCallback done) {
  // Parsing touches no connection state, so it runs on the caller's thread; a failure is still
  // handled on the loop thread.
  auto parsed = ParseSdp(offer);
  loop_->Post([self = shared_from_this(), parsed = std::move(parsed), done = std::move(done)]() mutable {
    if (!parsed.ok()) {
      auto err = Wrap("reading the remote offer", parsed.error());
      self->CloseNow(err.Text());
      // This callback was never stored in description_done_, so CloseNow can't have called it and
      // it must be called here.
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
    // An answer fits only when we made the offer, no answer was taken before, and the offer has
    // already been handed out (description_done_ is empty).
    if (!self->offerer_ || self->remote_ || self->description_done_) {
      self->CloseNow("remote answer given in the wrong state");
      return;
    }
    // An answer has to settle the DTLS roles; actpass would leave both sides waiting for the other
    // to choose.
    if (remote.setup == DtlsSetup::ActPass) {
      self->CloseNow("remote answer has setup actpass");
      return;
    }
    self->remote_ = std::move(remote);
    auto applied = self->ApplyRemote(*self->remote_);
    if (!applied.ok()) self->CloseNow(applied.error().Text());
  });
  // Ok means only that the answer parsed. Later failures surface as a close with a reason.
  return Ok();
}

void Connection::Start(bool controlling) {
  started_ = true;
  state_ = PeerConnectionState::Connecting;
  // The limit covers everything from here until the data channel opens, server lookup and
  // gathering included.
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
  // Not every libnice build has this property, and GLib logs a warning when an unknown one is set.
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

void Connection::OnGatheringDone() {
  // A gathering signal that comes after closing, or once the description has been delivered, is
  // ignored.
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
  // Only the answerer has a remote description at this point. It repeats the offer's mid and names
  // a definite DTLS role, where the offerer leaves the defaults.
  if (remote_) {
    local.mid = remote_->mid;
    local.setup = dtls_client_ ? DtlsSetup::Active : DtlsSetup::Passive;
  }
  GSList* candidates = nice_agent_get_local_candidates(agent_, stream_, 1);
  for (GSList* i = candidates; i != nullptr; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    // With relay_only, the host and reflexive addresses must not appear in the description.
    if (config_.relay_only && c->type != NICE_CANDIDATE_TYPE_RELAYED) continue;
    gchar* line = nice_agent_generate_local_candidate_sdp(agent_, c);
    std::string_view text(line);
    // Candidates are stored without the SDP line prefix: "a=candidate:1 ..." becomes "candidate:1
    // ...".
    if (text.starts_with("a=")) text.remove_prefix(2);
    local.candidates.emplace_back(text);
    g_free(line);
  }
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  uint64_t session = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&session), sizeof session);
  // Emptied before the call, so a close that happens inside the callback can't invoke it a second
  // time.
  auto done = std::move(description_done_);
  description_done_ = nullptr;
  // The shift clears the top two bits, keeping the session id below 2^62 and so positive as a
  // signed 64-bit number.
  done(WriteSdp(local, session >> 2));
}

Status Connection::ApplyRemote(const SessionDescription& remote) {
  auto identity = ProcessDtlsIdentity();
  if (!identity.ok()) return Wrap("DTLS identity", identity.error());
  // The answerer takes the DTLS client role unless the offer insists.
  dtls_client_ = offerer_ ? remote.setup == DtlsSetup::Passive : remote.setup != DtlsSetup::Active;
  // A remote value of 0 sets no limit, so ours applies; otherwise the smaller wins: 65536 from the
  // peer against 262144 here gives 65536.
  max_message_size_ = remote.max_message_size == 0
                          ? config_.max_message_size
                          : std::min<uint64_t>(remote.max_message_size, config_.max_message_size);

  // The order counts: the session needs dtls_client_ decided above, and the handshake and the
  // early datagrams need the session.
  auto session = MakeDtlsSession((*identity)->context);
  if (!session.ok()) return session;
  SetRemoteCandidates(remote);
  ContinueHandshake();
  FeedEarlyDatagrams();
  return Ok();
}

// ---- Loop tick ----

void Connection::OnTick() {
  if (Closed()) return;
  // OpenSSL has no timer of its own for DTLS, so lost handshake flights are resent only because
  // this is polled. Zero means nothing was due; only a negative result is fatal.
  if (ssl_ != nullptr && handshake_started_ && !handshake_done_) {
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      CloseNow("DTLS handshake timed out");
      return;
    }
  }
  if (sctp_pending_) ProcessSctp();
}

// ---- Closing ----

void Connection::Close() {
  loop_->Post([self = shared_from_this()] { self->CloseNow("closed locally"); });
}

void Connection::DeferClose(std::string reason) {
  // Closing on a later turn lets the caller finish with objects such as ssl_ that CloseNow frees.
  loop_->Post([self = shared_from_this(), reason = std::move(reason)] { self->CloseNow(reason); });
}

void Connection::CloseNow(const std::string& reason) {
  if (Closed()) return;
  bool was_new = state_.load() == PeerConnectionState::New;
  // Set before any teardown, so a nested CloseNow from the libraries or callbacks below returns at
  // the check above.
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
    // The registered address is the id cast to a pointer, not the address of this object.
    usrsctp_deregister_address(reinterpret_cast<void*>(static_cast<uintptr_t>(id_)));
  }
  if (ssl_ != nullptr) {
    // The closing alert is sent only on a session whose handshake finished.
    if (handshake_done_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    // Must come before batch_.reset() below, so that what the ABORT and the alert left in the
    // batch still goes out.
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
    // Captures plain values rather than self, as the connection may be gone by then. The agent's
    // reference is dropped only when its asynchronous close completes.
    loop_->Post([agent, stream, context = loop_->Context()] {
      nice_agent_attach_recv(agent, stream, 1, context, nullptr, nullptr);
      nice_agent_close_async(
          agent, [](GObject* source, GAsyncResult*, gpointer) { g_object_unref(source); }, nullptr);
    });
  }
  {
    // Send fills this queue from other threads, hence the lock even on the loop thread.
    std::lock_guard lock(send_mutex_);
    queue_.clear();
    buffered_ = 0;
  }
  auto callbacks = std::move(callbacks_);
  callbacks_ = {};
  // A caller still waiting for its description gets the close reason as the error.
  if (description_done_) {
    auto done = std::move(description_done_);
    description_done_ = nullptr;
    done(Error(reason));
  }
  if (callbacks.on_close) callbacks.on_close(reason);
  // One of them may be running further up this stack (it called Send, which
  // failed and closed): free them on a later turn.
  loop_->Post([dropped = std::move(callbacks)] {});
  // Comes last because the thread's table is one of the owners keeping this connection alive.
  loop_->Retire(id_);
}

}  // namespace brindlemo::webrtc
