/*
 * Presents one webrtc::PeerConnection as both the PeerConnection and the DataChannel of the seam,
 * through a single Connection object. WebRtcFactory::Create builds that object first, passes its
 * callbacks to the event loop and then attaches the connection it gets back. Events travel up
 * through weak pointers to the handlers, while calls go straight down to pc_. Connection handlers
 * are fixed at construction; channel handlers can be replaced under a mutex.
 */
#include "webtorrent/webrtc_factory.h"

#include <mutex>

namespace brindlemo::webtorrent {

namespace {

// One WebRTC layer connection seen through both halves of our seam. Its
// callbacks run on the connection's loop thread.
class Connection final : public PeerConnection, public DataChannel, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Role role, RemoteCandidates remote, PeerConnection::Handlers handlers)
      : role_(role), remote_(remote), pc_handlers_(std::move(handlers)) {}

  // Completes construction: the callbacks must exist before `pc` can be made, so pc_ arrives
  // afterwards and has to be set before any method that uses it. The offering side starts its
  // offer here; the answering side waits for SetRemoteDescription.
  void Attach(std::shared_ptr<webrtc::PeerConnection> pc) {
    pc_ = std::move(pc);
    if (role_ == Role::kOffer) pc_->CreateOffer(Described());
  }

  webrtc::PeerConnectionCallbacks Callbacks() {
    // Weak, because this object owns pc_: strong pointers kept in its callbacks would hold both
    // alive in a cycle. shared_from_this also needs a shared_ptr owner already in place, which
    // Create provides.
    std::weak_ptr<Connection> weak = shared_from_this();
    webrtc::PeerConnectionCallbacks cb;
    cb.on_open = [weak] {
      if (auto self = weak.lock(); self && self->pc_handlers_.on_channel_open) {
        // The channel is this same object, so holding it keeps the connection alive as well.
        self->pc_handlers_.on_channel_open(std::static_pointer_cast<DataChannel>(self));
      }
    };
    cb.on_message = [weak](std::string_view data, bool binary) {
      auto self = weak.lock();
      if (!self || !binary) return;  // the peer wire protocol is binary only
      auto h = self->ChannelHandlers();
      if (h.on_message) h.on_message(std::string(data));
    };
    cb.on_buffered_amount_low = [weak] {
      auto self = weak.lock();
      if (!self) return;
      auto h = self->ChannelHandlers();
      if (h.on_writable) h.on_writable();
    };
    cb.on_close = [weak](const std::string&) {
      auto self = weak.lock();
      if (!self) return;
      auto h = self->ChannelHandlers();
      // The channel hears of the close before the connection does. `self` keeps the object alive
      // through both calls, even if the first handler drops the last outside reference.
      if (h.on_closed) h.on_closed();
      if (self->pc_handlers_.on_closed) self->pc_handlers_.on_closed();
    };
    return cb;
  }

  // PeerConnection
  Status SetRemoteDescription(const std::string& remote_sdp) override {
    const std::string sdp =
        remote_ == RemoteCandidates::kRoutable ? DropUnroutableCandidates(remote_sdp) : remote_sdp;
    // The offering side returns AcceptAnswer's status. For the answering side Ok just means the
    // offer was passed on; the answer, or the error, arrives through on_local_description.
    if (role_ == Role::kOffer) return pc_->AcceptAnswer(sdp);
    pc_->AcceptOffer(sdp, Described());
    return Ok();
  }
  std::string StatsReport() const override {
    if (pc_->State() == webrtc::PeerConnectionState::Closed) return "";
    return pc_->Stats().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Overrides Close() of both bases, so closing the channel closes the whole connection.
  void Close() override { pc_->Close(); }

  // DataChannel
  void SetHandlers(DataChannel::Handlers handlers) override {
    std::lock_guard lock(mu_);
    channel_handlers_ = std::move(handlers);
  }
  size_t MaxMessageSize() const override { return pc_->MaxMessageSize(); }
  bool Send(std::string_view message) override { return pc_->Send(message, true); }
  void SetReceiving(bool on) override { pc_->SetReceiving(on); }

 private:
  webrtc::PeerConnection::DescriptionCallback Described() {
    std::weak_ptr<Connection> weak = shared_from_this();
    return [weak](Result<std::string> sdp) {
      if (auto self = weak.lock(); self && self->pc_handlers_.on_local_description) {
        self->pc_handlers_.on_local_description(std::move(sdp));
      }
    };
  }
  // Returns a copy, so handlers run without mu_ held and may themselves call SetHandlers without
  // deadlock.
  DataChannel::Handlers ChannelHandlers() {
    std::lock_guard lock(mu_);
    return channel_handlers_;
  }

  const Role role_;
  const RemoteCandidates remote_;
  // Const, so the callbacks read it without a lock.
  const PeerConnection::Handlers pc_handlers_;
  std::shared_ptr<webrtc::PeerConnection> pc_;  // set once, right after construction
  std::mutex mu_;
  DataChannel::Handlers channel_handlers_;  // guarded by mu_
};

}  // namespace

void WebRtcFactory::SetIceServers(std::vector<webrtc::IceServer> servers) {
  std::lock_guard lock(mu_);
  config_.ice_servers = std::move(servers);
}

Result<std::shared_ptr<PeerConnection>> WebRtcFactory::Create(Role role, PeerConnection::Handlers handlers) {
  webrtc::PeerConnectionConfig config;
  {
    // The lock covers just the copy, so a later SetIceServers affects new connections and not this
    // one.
    std::lock_guard lock(mu_);
    config = config_;
  }
  auto conn = std::make_shared<Connection>(role, remote_, std::move(handlers));
  auto pc = loop_.CreatePeerConnection(std::move(config), conn->Callbacks());
  if (!pc) return Error("could not make a WebRTC connection");
  conn->Attach(std::move(pc));
  return std::shared_ptr<PeerConnection>(conn);
}

}  // namespace brindlemo::webtorrent
