/*
 * Keeps this peer registered with the relay and owns the table of tunnels to other peers. Start
 * launches three loops that share one control socket: the ping loop creates it and asks for the
 * public address, the receive loop takes in the answers and acts on the relay's requests, and the
 * register loop waits for the address and then renews the registration. They meet through
 * notifications and atomics, so it does not matter which of them runs first. Stop fires stop_,
 * stops the tunnels, closes the control socket and then joins the tasks.
 */
#include "udp_forward_client/udp_forwarder_client.h"

#include <fmt/format.h>

#include <vector>

#include "udp_forward_client/udp_forward_handler.h"
#include "udp_forward_client/udp_forwarder_packet.h"
#include "utils/text.h"

namespace brindlemo::udp_forward_client {

namespace {
// Each ping sent is followed by kAfterSendPause as well, so there is about one ping in 2 seconds
// (1 + 1) until the public address is known, then one in 601.
constexpr auto kPingPeriodUnknownAddr = std::chrono::seconds(1);
constexpr auto kPingPeriodKnownAddr = std::chrono::seconds(600);
constexpr auto kAfterSendPause = std::chrono::seconds(1);
constexpr auto kRegisteredCheckPeriod = std::chrono::seconds(kRegistrationPeriodSeconds / 2);
constexpr auto kUnregisteredCheckPeriod = std::chrono::seconds(1);

// The direction is part of the key, so the same peer and info hash may have an incoming and an
// outgoing tunnel side by side.
std::string HandlerKey(const std::string& infoHash, const std::string& targetPeerId, bool outgoing) {
  return fmt::format("{}-{}-{}", infoHash, targetPeerId, BoolText(outgoing));
}
}  // namespace

UdpForwarderClient::UdpForwarderClient(Key, std::string peerId, int64_t torrentPort,
                                       std::optional<utils::Environment> env, RequestToConnectFunc callback,
                                       std::string forwardServerAddress, Clock& clock)
    : localTorrentClientPort_(torrentPort),
      peerId_(std::move(peerId)),
      environment_(std::move(env)),
      requestToConnectCallback_(std::move(callback)),
      forwardServerAddress_(std::move(forwardServerAddress)),
      clock_(clock),
      log_(utils::Log()) {}

UdpForwarderClient::~UdpForwarderClient() { Stop(); }

std::shared_ptr<UdpForwarderClient> UdpForwarderClient::NewUdpForwarderClient(
    std::string peerId, int64_t torrentPort, std::optional<utils::Environment> env, RequestToConnectFunc callback,
    std::string forwardServerAddress, Clock& clock) {
  return std::make_shared<UdpForwarderClient>(Key{}, std::move(peerId), torrentPort, std::move(env),
                                              std::move(callback), std::move(forwardServerAddress), clock);
}

void UdpForwarderClient::SetTunnelObserver(TunnelObserver observer) {
  std::lock_guard lock(observerMu_);
  tunnelObserver_ = std::move(observer);
}

// The callback is copied under observerMu_ and called without it, so it may itself replace the
// observer. A call already under way can therefore still reach the old callback after
// SetTunnelObserver has returned.
void UdpForwarderClient::TunnelAddressChanged(const std::string& ip, bool open) {
  std::function<void(const std::string&, bool)> f;
  {
    std::lock_guard lock(observerMu_);
    f = tunnelObserver_.address;
  }
  if (f) f(ip, open);
}

void UdpForwarderClient::RelayedPeerComing(const std::string& infoHash, const std::string& peerId) {
  std::function<void(const std::string&, const std::string&)> f;
  {
    std::lock_guard lock(observerMu_);
    f = tunnelObserver_.relayedPeerComing;
  }
  if (f) f(infoHash, peerId);
}

void UdpForwarderClient::SetLog(const utils::Entry& log) {
  std::lock_guard lock(logMu_);
  log_ = log;
}

utils::Entry UdpForwarderClient::Log() const {
  std::lock_guard lock(logMu_);
  return log_;
}

int64_t UdpForwarderClient::UnixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

// Refuses once stop_ has fired; UdpForwardHandler::Start answers a refusal by stopping its tunnel.
bool UdpForwarderClient::Go(std::function<void()> task) {
  if (stop_.HasFired()) return false;
  tasks_.Go(std::move(task));
  return true;
}

void UdpForwarderClient::Start() {
  if (forwardServerAddress_.empty()) {
    Log().Error("ForwardServerAddress is not set. Cannot start UDP forwarder");
    return;
  }
  if (started_.exchange(true)) {
    Log().Warn("UDP forwarder already started");
    return;
  }
  // Set before the loops are launched, since each tests it ahead of its first round and would
  // leave at once on false.
  serviceIsRunning_.store(true);
  // These tasks hold a bare this, which is why the destructor runs Stop and so joins them before
  // the members go.
  tasks_.Go([this] { PingForwardServer(); });
  tasks_.Go([this] { RegisterAndKeepAlive(); });
  tasks_.Go([this] { ReceiveForwardServerPackets(); });
}

// The first call does the work. A later one returns at once, possibly before the first has
// finished joining.
void UdpForwarderClient::Stop() {
  serviceIsRunning_.store(false);
  if (!stop_.Fire()) return;
  std::vector<std::shared_ptr<UdpForwardHandler>> handlers;
  {
    std::lock_guard lock(handlersMu_);
    // Copied so that the tunnels can be stopped without holding handlersMu_, which their
    // keep-alive tasks need for RemoveHandler.
    for (const auto& [key, h] : handlers_) handlers.push_back(h);
  }
  for (const auto& h : handlers) h->Stop();
  if (auto conn = getServerConn()) conn->Close();
  // Waits for the loops and the tunnels' tasks; the keep-alive tasks take
  // their tunnels out of the table as they end.
  tasks_.JoinAll();
  // Locked only after the join: were it held during the join, a keep-alive task waiting in
  // RemoveHandler could never end. Tunnels whose tasks never ran are still in the table and are
  // dropped here.
  std::lock_guard lock(handlersMu_);
  handlers_.clear();
}

Status UdpForwarderClient::EnsureServerConn() {
  std::lock_guard lock(connMu_);
  if (serverConn_) return Ok();
  auto conn = UdpSocket::Dial(forwardServerAddress_);
  if (!conn.ok()) {
    Log().Errorf(
        "Failed to register UDP forwarder ({}). UDP forwarding will be disabled until we manage to register again. "
        "Exception {}",
        forwardServerAddress_, conn.error().Text());
    return conn.error();
  }
  // Stored before stop_ is tested, while Stop fires stop_ before it reads the socket. Whichever
  // comes first, at least one side sees the other and closes the socket.
  serverConn_ = *conn;
  if (stop_.HasFired()) serverConn_->Close();  // Stop ran meanwhile: keep nothing open
  serverConnReady_.Fire();
  return Ok();
}

std::shared_ptr<UdpSocket> UdpForwarderClient::getServerConn() const {
  std::lock_guard lock(connMu_);
  return serverConn_;
}

std::optional<SockAddr> UdpForwarderClient::GetPublicAddr() const {
  std::lock_guard lock(connMu_);
  return publicAddr_;
}

void UdpForwarderClient::setPublicAddr(const SockAddr& addr) {
  {
    std::lock_guard lock(connMu_);
    publicAddr_ = addr;
  }
  // Fired after the address is stored, so RegisterAndKeepAlive finds it there when it wakes.
  publicAddrKnown_.Fire();
}

// Rests on the last register_success alone; sending a request does not renew it.
bool UdpForwarderClient::RegisterSuccessfulNotTooLongAgo() const {
  return UnixNow() < lastRegisterSuccessResponse_.load() + kRegistrationFreshSeconds;
}

bool UdpForwarderClient::IsRegistered() const {
  const bool conn = getServerConn() != nullptr;
  const bool fresh = RegisterSuccessfulNotTooLongAgo();
  const bool running = IsServiceRunning();
  if (conn && fresh && running) return true;
  auto log = Log();
  log.Debug("not registered:");
  log.Debugf("serverConn: {}", BoolText(conn));
  log.Debugf("RegisterSuccessfulNotTooLongAgo: {}", BoolText(fresh));
  log.Debugf("ServiceIsRunning: {}", BoolText(running));
  return false;
}

bool UdpForwarderClient::IsHealthy() const {
  return IsRegistered() && CanPingTorrentPort() && !ReceivedIncorrectPublicIp();
}

// The first round pings at once. Later rounds sleep at the top, so a continue after a failure also
// goes through the pause and the loop cannot spin. The pause is chosen anew each round, so pings
// slow down once a pong has brought the address.
void UdpForwarderClient::PingForwardServer() {
  Log().Debug("started PingForwardServer");
  bool first = true;
  while (IsServiceRunning()) {
    if (!first) {
      const auto pause = GetPublicAddr() ? Duration(kPingPeriodKnownAddr) : Duration(kPingPeriodUnknownAddr);
      if (!SleepFor(clock_, pause, stop_)) break;
    }
    first = false;
    auto log = Log();
    log.Debug("sending ping to forward server");
    if (auto st = EnsureServerConn(); !st.ok()) {
      log.Warnf("Failed to ensure server connection. Exception {}", st.error().Text());
      continue;
    }
    UdpForwarderPacket ping;
    ping.Action = "ping";
    ping.PeerId = peerId_;
    auto text = ping.AsJson();
    if (!text.ok()) {
      log.Warnf("Failed to create ping packet. Exception {}", text.error().Text());
      continue;
    }
    // serverConn_ is set once and not reset, so after the Ok above the pointer is not null.
    if (auto st = getServerConn()->Send(*text); !st.ok()) {
      log.Warnf("Failed to send ping to forward server. Exception {}", st.error().Text());
      continue;
    }
    log.Debug("Sent ping to forward server");
    if (!SleepFor(clock_, kAfterSendPause, stop_)) break;
  }
}

// The first registration goes out without a sleep; after that the check at the top picks the
// pause. A fresh registration goes round again without sending. A stale one sends a request and
// waits a second for the answer, so that the next IsRegistered can already see it.
void UdpForwarderClient::RegisterAndKeepAlive() {
  if (registerLoopRunning_.exchange(true)) return;
  bool first = true;
  while (IsServiceRunning()) {
    // Registration needs the control socket and the public address; the ping
    // loop makes the one and the receive loop learns the other.
    if (WaitAny({&stop_, &publicAddrKnown_}) == 0) break;
    auto conn = getServerConn();
    auto addr = GetPublicAddr();
    if (!conn || !addr) {
      if (WaitAny({&stop_, &serverConnReady_}) == 0) break;
      continue;
    }
    auto log = Log();
    if (!first) {
      if (IsRegistered()) {
        log.Debug("registered, sleeping long");
        if (!SleepFor(clock_, kRegisteredCheckPeriod, stop_)) break;
      } else {
        log.Debug("not registered, sleeping 1 second");
        if (!SleepFor(clock_, kUnregisteredCheckPeriod, stop_)) break;
      }
    }
    first = false;
    if (RegisterSuccessfulNotTooLongAgo()) continue;
    UdpForwarderPacket reg;
    reg.Action = "register_client";
    reg.PeerId = peerId_;
    const std::string ipPort = addr->String();
    // rfind cuts at the last colon, so colons within the address part would stay in it:
    // a.b.c.d:6881 gives a.b.c.d, and the port is taken from addr.
    reg.PublicIp = ipPort.substr(0, ipPort.rfind(':'));
    reg.PublicPort = addr->Port();
    reg.ProtocolVersion = kRelayProtocolVersion;
    auto text = reg.AsJson();
    if (!text.ok()) {
      log.Warnf("Failed to create register_client packet. Exception {}", text.error().Text());
      continue;
    }
    if (auto st = conn->Send(*text); !st.ok()) {
      log.Warnf("Failed to send register_client to forward server. Exception {}", st.error().Text());
      continue;
    }
    registrationRequestSent_.store(UnixNow());
    log.Debug("Sent register_client request");
    if (!SleepFor(clock_, kAfterSendPause, stop_)) break;
  }
  registerLoopRunning_.store(false);
}

// Waits for the ping loop to make the socket, then reads until it is closed. Other read errors are
// logged and the read is tried again.
void UdpForwarderClient::ReceiveForwardServerPackets() {
  std::vector<char> buf(kControlBufferBytes);
  while (IsServiceRunning()) {
    auto conn = getServerConn();
    if (!conn) {
      if (WaitAny({&stop_, &serverConnReady_}) == 0) break;
      continue;
    }
    SockAddr from;
    auto n = conn->Recv(buf, &from);
    if (!n.ok()) {
      if (IsClosedError(n.error())) break;
      Log().Debugf("Failed to read from UDP forward server. Exception {}", n.error().Text());
      continue;
    }
    // A connected socket only hears its peer, but the sender is checked
    // anyway: control datagrams steer registrations and tunnels.
    if (!(from == conn->RemoteAddr())) {
      Log().Warnf("Refused datagram from {}: not the UDP forward server {}", from.String(),
                  conn->RemoteAddr().String());
      continue;
    }
    HandleControlDatagram(std::string_view(buf.data(), *n));
  }
}

// Shape, JSON and version are checked before the action is looked at, so a refused datagram
// changes nothing; version 0 is accepted besides kRelayProtocolVersion. A pong releases the
// register loop through setPublicAddr, and register_success renews the freshness that keeps that
// loop from sending again.
void UdpForwarderClient::HandleControlDatagram(std::string_view datagram) {
  auto log = Log();
  log.Tracef("ReceiveForwardServerPackets: Received packet {}", datagram);
  UdpForwarderPacket packet;
  if (!IsControlDatagram(datagram)) {
    log.Debugf("Failed to parse packet from UDP forward server. Exception {}", "not a control datagram");
    return;
  }
  if (auto st = packet.FromJson(datagram); !st.ok()) {
    log.Debugf("Failed to parse packet from UDP forward server. Exception {}", st.error().Text());
    return;
  }
  if (packet.ProtocolVersion != 0 && packet.ProtocolVersion != kRelayProtocolVersion) {
    log.Warnf("Refused {} from UDP forward server: protocol version {}", Quote(packet.Action),
              packet.ProtocolVersion);
    return;
  }
  const std::string& action = packet.Action;
  if (action == "pong") {
    log.Debug("Received pong from UDP forward server");
    const std::string text = fmt::format("{}:{}", packet.PublicIp, packet.PublicPort);
    auto addr = ParseAddrPort(text);
    if (!addr.ok()) {
      log.Warnf("Failed to parse public address {}:{}. Exception {}", packet.PublicIp, packet.PublicPort,
                addr.error().Text());
      return;
    }
    log.Debugf("Got address from forward server {}", addr->String());
    setPublicAddr(*addr);
  } else if (action == "add_route") {
    HandleAddRoute(packet);
  } else if (action == "register_success") {
    log.Debug("Client registered with UDP forward server");
    lastRegisterSuccessResponse_.store(UnixNow());
    forwardServerCanPingTorrentPort_.store(packet.CanPingTorrentPort);
  } else if (action == "request_to_connect") {
    HandleRequestToConnect(packet);
  } else if (action == "register_fail_incorrect_ip") {
    log.Debug("Received register_fail_incorrect_ip from UDP forward server");
    receivedIncorrectPublicIp_.store(true);
  } else {
    log.Warnf("Received unknown action {}", action);
  }
}

// Makes or finds the incoming tunnel, starts it, and hands the callback the listener's loopback
// address in place of the peer's real one, so a connection made to that address runs through the
// tunnel.
void UdpForwarderClient::HandleAddRoute(const UdpForwarderPacket& packet) {
  auto log = Log();
  log.Infof("Creating new forwarder to peer {}", packet.PeerId);
  if (packet.PeerId.empty() || (!packet.InfoHash.empty() && !IsInfoHashText(packet.InfoHash))) {
    log.Warnf("Refused add_route for peer {} and info hash {}: malformed", Quote(packet.PeerId),
              Quote(packet.InfoHash));
    return;
  }
  // An empty info hash is allowed and filed under the word forward; the callback and the observer
  // still receive the empty one from the packet.
  const std::string infoHash = packet.InfoHash.empty() ? "forward" : packet.InfoHash;
  auto handler = CreateForwardHandler(infoHash, packet.PeerId, false);
  // Null when the peer id is our own or the listener could not be opened.
  if (!handler) return;
  // The result is not needed here: a tunnel that fails to start stays in the
  // table, and the next add_route for it tries again.
  (void)handler->Start();
  if (!requestToConnectCallback_) return;
  const auto& listener = handler->ClientListener();
  if (!listener) {
    log.Error("Client listener should not be nil at this point.");
    return;
  }
  // Direct connections to the peer give way before the relayed one arrives.
  RelayedPeerComing(packet.InfoHash, packet.PeerId);
  requestToConnectCallback_(listener->LocalAddr().String(), packet.PeerId, packet.InfoHash);
}

// The receiving end of RequestPeerToConnect: the sender's IP and port go to the callback as the
// address to connect to, and no tunnel is made. Port 0 can pass the parser but cannot be connected
// to, so it is refused here with a text of its own.
void UdpForwarderClient::HandleRequestToConnect(const UdpForwarderPacket& packet) {
  auto log = Log();
  log.Debug("Received request_to_connect from UDP forward server");
  if (!requestToConnectCallback_) {
    log.Warn("Received request_to_connect but no callback is set");
    return;
  }
  if (!packet.InfoHash.empty() && !IsInfoHashText(packet.InfoHash)) {
    log.Warnf("Refused request_to_connect with info hash {}: malformed", Quote(packet.InfoHash));
    return;
  }
  const std::string text = fmt::format("{}:{}", packet.SenderIp, packet.SenderPort);
  auto addr = ParseAddrPort(text);
  if (!addr.ok() || addr->Port() == 0) {
    log.Warnf("Failed to parse address {}. Exception {}", text,
              addr.ok() ? std::string("port 0") : addr.error().Text());
    return;
  }
  requestToConnectCallback_(addr->String(), packet.ReceiverPeerId, packet.InfoHash);
}

// Gives back the key even when nothing is found, so CreateForwardHandler files its new tunnel
// under exactly the key it looked up.
std::pair<std::shared_ptr<UdpForwardHandler>, std::string> UdpForwarderClient::GetHandler(
    const std::string& infoHash, const std::string& targetPeerId, bool outgoing) const {
  std::string key = HandlerKey(infoHash, targetPeerId, outgoing);
  std::lock_guard lock(handlersMu_);
  auto it = handlers_.find(key);
  return {it == handlers_.end() ? nullptr : it->second, std::move(key)};
}

// Looks in the table, creates the tunnel without handlersMu_, then files it. Creation stays
// outside the lock because it may open a socket and calls the tunnel observer. The tunnel comes
// back without being started, which is left to the caller.
std::shared_ptr<UdpForwardHandler> UdpForwarderClient::CreateForwardHandler(const std::string& infoHash,
                                                                            const std::string& targetPeerId,
                                                                            bool outgoing) {
  auto log = Log();
  if (targetPeerId == peerId_) {
    log.Warn("Cannot create forwarder to self");
    return nullptr;
  }
  auto [existing, key] = GetHandler(infoHash, targetPeerId, outgoing);
  if (existing) {
    log.Debug("Returning existing forwarder");
    return existing;
  }
  // shared_from_this needs the client to be owned by a shared_ptr, as NewUdpForwarderClient makes
  // it. The tunnel keeps only a weak_ptr, so the client and the tunnels in its table do not keep
  // each other alive.
  auto handler = UdpForwardHandler::NewUdpForwardHandler(peerId_, targetPeerId, shared_from_this(),
                                                         localTorrentClientPort_, infoHash, outgoing);
  if (!handler) return nullptr;
  handler->SetLog(log.WithField("targetPeer", targetPeerId));
  log.Debugf("Created UDP forwarder to {}", targetPeerId);
  std::lock_guard lock(handlersMu_);
  // Another caller may have filed one meanwhile; the table keeps the first.
  auto [it, inserted] = handlers_.emplace(key, handler);
  if (!inserted) {
    // The losing tunnel was never started and has no relay socket. Stop closes its listener, if it
    // has one, and reports its address closed, matching the opening report made at its creation.
    handler->Stop();
    return it->second;
  }
  return handler;
}

// Matches by pointer and not by key, so a newer tunnel under the same key is left alone. The
// caller must hold a reference of its own, because the warning below still reads a handler the
// table does not have.
void UdpForwarderClient::RemoveHandler(const UdpForwardHandler* handler) {
  {
    std::lock_guard lock(handlersMu_);
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
      if (it->second.get() == handler) {
        handlers_.erase(it);
        return;
      }
    }
  }
  utils::Log().Warnf("Could not find handler to remove: {}", handler->String());
}

size_t UdpForwarderClient::HandlerCount() const {
  std::lock_guard lock(handlersMu_);
  return handlers_.size();
}

// Asks the relay to have receiverPeerId connect to senderIp and senderPort. Nothing is queued or
// tried again: when the client is not registered or the send fails, the request is logged and
// dropped.
void UdpForwarderClient::RequestPeerToConnect(const std::string& senderIp, int64_t senderPort,
                                              const std::string& receiverPeerId, const std::string& infoHash) {
  auto log = Log();
  if (!IsRegistered()) {
    log.Warn("The UDP forward service is not registered. Check with IsRegistered()");
    return;
  }
  UdpForwarderPacket packet;
  packet.Action = "request_to_connect";
  packet.InfoHash = infoHash;
  packet.SenderIp = senderIp;
  packet.SenderPort = senderPort;
  packet.SenderPeerId = peerId_;
  packet.ReceiverPeerId = receiverPeerId;
  auto text = packet.AsJson();
  if (!text.ok()) {
    log.Warnf("Failed to create request_to_connect packet. Exception {}", text.error().Text());
    return;
  }
  auto conn = getServerConn();
  if (!conn) {
    log.Warn("No server connection; cannot send request_to_connect");
    return;
  }
  if (auto st = conn->Send(*text); !st.ok()) {
    log.Warnf("Failed to send request_to_connect to forward server. Exception {}", st.error().Text());
    return;
  }
  log.Infof("Sent request_to_connect to {}", receiverPeerId);
}

}  // namespace brindlemo::udp_forward_client
