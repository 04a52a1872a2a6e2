/*
 * Carries datagrams between the relay and the local engine for one remote peer. Start registers
 * with the relay and launches three tasks: one passes engine datagrams to the relay, one reads the
 * relay and either handles a control datagram or passes it to the engine, and one renews the
 * registration and retires the tunnel. They share the sockets under connMu_ and the atomics that
 * KeepForwardingPackets tests before each round. Stop sets finished_ before it collects the
 * sockets, and whoever dials one tests finished_ under connMu_, so a late dial cannot leave a
 * socket open.
 */
#include "udp_forward_client/udp_forward_handler.h"

#include <fmt/format.h>

#include "udp_forward_client/udp_forwarder_client.h"
#include "udp_forward_client/udp_forwarder_packet.h"
#include "udp_forward_client/utp_packet.h"
#include "utils/text.h"

namespace brindlemo::udp_forward_client {

namespace {
constexpr auto kFreshCheckPeriod = std::chrono::seconds(30);
constexpr auto kReRegisterPeriod = std::chrono::milliseconds(500);

std::string_view Head(std::string_view datagram) { return datagram.substr(0, 10); }

// A port that does not parse gives an empty SockAddr, which ReceiveDataFromServerLoop recognises
// by its zero len.
SockAddr EngineAddr(int64_t port) {
  auto addr = ParseAddrPort(fmt::format("127.0.0.1:{}", port));
  return addr.ok() ? *addr : SockAddr{};
}
}  // namespace

// Members are initialised in the order the class declares them, so clock_ must stay declared
// before lastPacketReceived_, whose first value is read through it. Counting creation as activity
// gives a new tunnel its full 120 seconds before it is idle.
UdpForwardHandler::UdpForwardHandler(Key, std::string myPeerId, std::string targetPeerId,
                                     std::weak_ptr<UdpForwarderClient> service, int64_t torrentClientPort,
                                     std::string infoHash, bool outgoing, Clock& clock)
    : myPeerId_(std::move(myPeerId)),
      targetPeerId_(std::move(targetPeerId)),
      torrentClientPort_(torrentClientPort),
      service_(std::move(service)),
      infoHash_(std::move(infoHash)),
      outgoing_(outgoing),
      clock_(clock),
      log_(utils::Log().WithField("target_peer", targetPeerId_)),
      lastPacketReceived_(UnixNow()) {}

// The tunnel address is taken first because an incoming listener binds to it. It is reported open
// only once the listener exists, so the failing path returns null with nothing to report closed;
// for a tunnel that is returned, Stop makes the matching closing report.
std::shared_ptr<UdpForwardHandler> UdpForwardHandler::NewUdpForwardHandler(
    const std::string& myPeerId, const std::string& targetPeerId, const std::shared_ptr<UdpForwarderClient>& service,
    int64_t torrentClientPort, const std::string& infoHash, bool outgoing) {
  auto h = std::make_shared<UdpForwardHandler>(Key{}, myPeerId, targetPeerId, service, torrentClientPort, infoHash,
                                               outgoing, service->GetClock());
  h->tunnelAddress_ = service->NextTunnelAddress();
  if (!outgoing) {
    auto listener = UdpSocket::Listen(h->tunnelAddress_, 0);
    if (!listener.ok()) {
      h->Log().Warnf("Failed to create UDP listener. Exception {}", listener.error().Text());
      return nullptr;
    }
    h->clientListener_ = *listener;
    h->Log().Debugf("Created UDP listener on port {}", h->clientListener_->LocalAddr().Port());
  }
  service->TunnelAddressChanged(h->tunnelAddress_, true);
  return h;
}

int64_t UdpForwardHandler::UnixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

void UdpForwardHandler::SetLog(const utils::Entry& log) {
  std::lock_guard lock(logMu_);
  log_ = log;
}

utils::Entry UdpForwardHandler::Log() const {
  std::lock_guard lock(logMu_);
  return log_;
}

std::string UdpForwardHandler::String() const {
  return fmt::format(
      "{{MyPeerId:{} TargetPeerId:{} TorrentClientPort:{} InfoHash:{} Outgoing:{} LastPacketReceived:{} "
      "Stopped:{} LastRegisteredSuccessfulMsg:{}}}",
      myPeerId_, targetPeerId_, torrentClientPort_, infoHash_, BoolText(outgoing_), LastPacketReceived(),
      BoolText(Stopped()), LastRegisteredSuccessfulMsg());
}

// Only the caller that turns stopped_ from true to false goes on to register and launch the tasks.
// A failed registration sets it back and leaves finished_ alone, so Start may be tried again,
// whereas after Stop it returns an error. Without a relay address it returns Ok and the tunnel
// stays stopped.
Status UdpForwardHandler::Start() {
  auto service = service_.lock();
  if (!service) return Error("UDP forwarder client is gone");
  if (service->ForwardServerAddress().empty()) {
    Log().Warn("Forward server address is not set. UDP forwarding will be disabled.");
    return Ok();
  }
  if (finished_.load()) return Error("tunnel to " + targetPeerId_ + " was stopped");
  bool expected = true;
  if (!stopped_.compare_exchange_strong(expected, false)) return Ok();
  if (auto st = Register(); !st.ok()) {
    Log().Warnf("Failed to register handler. Exception {}", st.error().Text());
    stopped_.store(true);
    return st;
  }
  // Each task holds a shared_ptr, which keeps the tunnel alive after the client's table has
  // dropped it.
  auto self = shared_from_this();
  // The client refuses new tasks once it stops; the tunnel then stops too.
  if (!service->Go([self] { self->ReceiveDataFromClientLoop(); }) ||
      !service->Go([self] { self->ReceiveDataFromServerLoop(); }) || !service->Go([self] { self->KeepAlive(); })) {
    // The tasks are launched in turn, so one or two may already be running here; Stop makes those
    // end too.
    Stop();
    return Error("UDP forwarder client is stopping");
  }
  return Ok();
}

void UdpForwardHandler::Stop() {
  stopped_.store(true);
  if (finished_.exchange(true)) return;  // already stopped: every socket is closed
  // Wakes KeepAlive from its sleep, and the engine reader of an outgoing tunnel that still waits
  // for its first datagram.
  stopNote_.Fire();
  std::shared_ptr<UdpSocket> toServer;
  std::shared_ptr<UdpSocket> toClient;
  {
    // finished_ is set by now: a dial that takes connMu_ later refuses, and one that held it
    // earlier has left its socket to be collected. Only copies are made under the lock, because
    // SendStopMessage takes connMu_ itself and would deadlock.
    std::lock_guard lock(connMu_);
    toServer = connToServer_;
    toClient = connToClient_;
  }
  if (toClient) toClient->Close();
  if (toServer) {
    (void)SendStopMessage();
    toServer->Close();
  }
  if (clientListener_) clientListener_->Close();
  if (auto service = service_.lock()) service->TunnelAddressChanged(tunnelAddress_, false);
  Log().Debugf("Stopped forwarding data for {}", targetPeerId_);
}

// Makes the relay socket once and keeps it, so repeated Register calls use the same one. connMu_
// is held across the dial, so two callers cannot both create a socket.
Status UdpForwardHandler::EnsureServerConnection() {
  auto service = service_.lock();
  if (!service) return Error("UDP forwarder client is gone");
  std::lock_guard lock(connMu_);
  if (connToServer_) return Ok();
  if (finished_.load()) return Error("tunnel to " + targetPeerId_ + " was stopped");
  auto conn = UdpSocket::Dial(service->ForwardServerAddress());
  if (!conn.ok()) {
    Log().Warnf(
        "Failed to register UDP handler. UDP forwarding will be disabled until we manage to register again. "
        "Exception {}",
        conn.error().Text());
    return conn.error();
  }
  connToServer_ = *conn;
  return Ok();
}

std::shared_ptr<UdpSocket> UdpForwardHandler::getConnToServer() const {
  std::lock_guard lock(connMu_);
  return connToServer_;
}

std::shared_ptr<UdpSocket> UdpForwardHandler::GetConnToClient() const {
  std::lock_guard lock(connMu_);
  return connToClient_;
}

// Ok means only that the datagram was sent. The relay's confirmation arrives later in
// ReceiveDataFromServerLoop and sets lastRegisteredSuccessfulMsg_, which KeepAlive watches.
Status UdpForwardHandler::Register() {
  if (auto st = EnsureServerConnection(); !st.ok()) {
    Log().Warnf("Failed to register handler. Exception {}", st.error().Text());
    return st;
  }
  UdpForwarderPacket packet;
  packet.Action = "register_forwarder";
  packet.InfoHash = infoHash_;
  packet.SenderPeerId = myPeerId_;
  packet.ReceiverPeerId = targetPeerId_;
  packet.ProtocolVersion = kRelayProtocolVersion;
  auto text = packet.AsJson();
  if (!text.ok()) {
    Log().Warnf("Failed to create register_forwarder packet. Exception {}", text.error().Text());
    return text.error();
  }
  auto conn = getConnToServer();
  if (!conn) return Error("no server connection to send register_forwarder");
  if (auto st = conn->Send(*text); !st.ok()) {
    Log().Warnf("Failed to send register_forwarder to forward server. Exception {}", st.error().Text());
    return st;
  }
  Log().Debug("sent register_forwarder to forward server");
  return Ok();
}

Status UdpForwardHandler::SendStopMessage() {
  UdpForwarderPacket packet;
  packet.Action = "stop_forwarder";
  packet.SenderPeerId = myPeerId_;
  packet.ReceiverPeerId = targetPeerId_;
  packet.ProtocolVersion = kRelayProtocolVersion;
  auto text = packet.AsJson();
  if (!text.ok()) {
    Log().Warnf("Failed to create stop_forwarder packet. Exception {}", text.error().Text());
    return text.error();
  }
  auto conn = getConnToServer();
  if (!conn) return Ok();
  if (auto st = conn->Send(*text); !st.ok()) {
    Log().Warnf("Failed to send stop_forwarder to forward server. Exception {}", st.error().Text());
    return st;
  }
  return Ok();
}

// The idle test is strict: with the last datagram forwarded at second 1000 the tunnel goes on at
// 1119 and ends at 1120. Data in both directions refreshes that time, control datagrams do not. A
// client that no longer exists counts as not running.
bool UdpForwardHandler::KeepForwardingPackets() const {
  const bool recent = UnixNow() < lastPacketReceived_.load() + kTunnelIdleSeconds;
  const bool running = !stopped_.load();
  auto service = service_.lock();
  const bool serviceRunning = service && service->IsServiceRunning();
  if (recent && running && serviceRunning) return true;
  auto log = Log();
  log.Debugf("recent packet: {}", BoolText(recent));
  log.Debugf("!handler.Stopped: {}", BoolText(running));
  log.Debugf("handler.UdpForwardService.ServiceIsRunning: {}", BoolText(serviceRunning));
  return false;
}

// Returns 0 alike for a stop, a failed read and an empty datagram; the loop answers each by
// testing KeepForwardingPackets again. WaitAny gives the index of the fired entry, so 0 stands for
// stopNote_, which is listed first.
size_t UdpForwardHandler::ReceiveDataFromClient(std::span<char> buf) {
  std::shared_ptr<UdpSocket> conn;
  if (outgoing_) {
    // Nothing comes from the engine before the first relayed datagram made
    // the engine socket; wait for it (or for the stop) instead of polling.
    if (WaitAny({&stopNote_, &connToClientReady_}) == 0) return 0;
    conn = GetConnToClient();
  } else {
    conn = clientListener_;
  }
  if (!conn) return 0;
  auto n = conn->Recv(buf);
  if (!n.ok()) {
    if (!IsClosedError(n.error())) Log().Warnf("Failed to read from client. Exception {}", n.error().Text());
    return 0;
  }
  return *n;
}

// An incoming tunnel sends from its listener and names the destination each time. An outgoing one
// dials addr from its tunnel address on the first datagram and then reuses that connected socket,
// whatever addr a later call passes.
Status UdpForwardHandler::SendDataToClient(std::string_view datagram, const SockAddr& addr) {
  if (!outgoing_) {
    Log().Tracef("SendDataToClient via clientlistener: {} {}", Head(datagram), addr.String());
    return clientListener_->SendTo(datagram, addr);
  }
  std::shared_ptr<UdpSocket> conn;
  bool dialledNow = false;
  {
    std::lock_guard lock(connMu_);
    if (!connToClient_) {
      if (finished_.load()) return Error("tunnel to " + targetPeerId_ + " was stopped");
      Log().Warnf("Dialing to client on port {}", torrentClientPort_);
      auto dialled = UdpSocket::DialAddr(addr, tunnelAddress_);
      if (!dialled.ok()) {
        Log().Warnf("Failed to dial. Exception {}", dialled.error().Text());
        return dialled.error();
      }
      // Set before connToClientReady_ fires, so the reader that wakes in ReceiveDataFromClient
      // finds a socket and not null.
      connToClient_ = *dialled;
      connToClientReady_.Fire();
      dialledNow = true;
    }
    conn = connToClient_;
  }
  // The remote peer's relayed connection is about to reach the engine:
  // direct connections to it give way first.
  if (dialledNow) {
    if (auto service = service_.lock()) service->RelayedPeerComing(infoHash_, targetPeerId_);
  }
  Log().Tracef("SendDataToClient via ConnToClient: {} {}", Head(datagram), addr.String());
  return conn->Send(datagram);
}

void UdpForwardHandler::ReceiveDataFromClientLoop() {
  std::vector<char> buf(kDatagramBufferBytes);
  while (KeepForwardingPackets()) {
    const size_t n = ReceiveDataFromClient(buf);
    if (n == 0) continue;
    const std::string_view datagram(buf.data(), n);
    auto log = Log();
    log.Tracef("Received packet from client with size {} for peer {}, forwarding to server", n, targetPeerId_);
    if (n >= UtpPacket::kHeaderSize && log.Enabled(utils::Level::Trace)) {
      UtpPacket utp;
      utp.Decode(datagram);
      log.Tracef("received UTP packet from client: {}", utp.ToString());
    }
    auto conn = getConnToServer();
    if (!conn) continue;
    if (auto st = conn->Send(datagram); !st.ok()) {
      log.Warnf("Failed to write to server. Exception {}", st.error().Text());
      continue;
    }
    // Refreshed only after a successful send, so failing sends do not keep an otherwise idle
    // tunnel alive.
    lastPacketReceived_.store(UnixNow());
    log.Tracef("Forwarded {} bytes to server for peer {}", n, targetPeerId_);
  }
  Log().Debugf("Stopped forwarding packets from client to server for peer {}", targetPeerId_);
}

// Accepts one action, handler_register_success, and only when it names this tunnel's target peer;
// anything else is logged and dropped without changing state. Version 0 passes as well as
// kRelayProtocolVersion.
void UdpForwardHandler::HandleControlDatagram(std::string_view datagram) {
  auto log = Log();
  log.Tracef("ReceiveDataFromServer: Received packet {}", datagram);
  UdpForwarderPacket packet;
  if (auto st = packet.FromJson(datagram); !st.ok()) {
    log.Warnf("Failed to parse packet from UDP forward server. Exception {}", st.error().Text());
    return;
  }
  if (packet.ProtocolVersion != 0 && packet.ProtocolVersion != kRelayProtocolVersion) {
    log.Warnf("Refused {} from UDP forward server: protocol version {}", Quote(packet.Action),
              packet.ProtocolVersion);
    return;
  }
  if (packet.Action != "handler_register_success") {
    log.Warnf("Received unexpected action {}", packet.Action);
    return;
  }
  if (packet.PeerId != targetPeerId_) {
    log.Warnf("Received unexpected peer id {}", packet.PeerId);
    return;
  }
  lastRegisteredSuccessfulMsg_.store(UnixNow());
}

void UdpForwardHandler::ReceiveDataFromServerLoop() {
  std::vector<char> buf(kDatagramBufferBytes);
  const SockAddr engine = EngineAddr(torrentClientPort_);
  while (KeepForwardingPackets()) {
    auto conn = getConnToServer();
    if (!conn) break;  // Start made it; without it there is nothing to read
    SockAddr from;
    auto n = conn->Recv(buf, &from);
    if (!n.ok()) {
      if (!IsClosedError(n.error())) Log().Warnf("Failed to read from server. Exception {}", n.error().Text());
      continue;
    }
    if (!(from == conn->RemoteAddr())) {
      Log().Warnf("Refused datagram from {}: not the UDP forward server {}", from.String(),
                  conn->RemoteAddr().String());
      continue;
    }
    // Control datagrams are told apart by their first two characters, so anything shorter is
    // dropped before that test.
    if (*n < 2) continue;
    const std::string_view datagram(buf.data(), *n);
    if (IsControlDatagram(datagram)) {
      HandleControlDatagram(datagram);
      continue;
    }
    auto log = Log();
    if (*n >= UtpPacket::kHeaderSize && log.Enabled(utils::Level::Trace)) {
      UtpPacket utp;
      utp.Decode(datagram);
      log.Tracef("received UTP packet from server: {}", utp.ToString());
    }
    log.Tracef("Received packet from server with size {} from peer {}, forwarding to client", *n, targetPeerId_);
    if (engine.len == 0) {
      log.Warnf("Failed to resolve local client address. Exception {}",
                fmt::format("invalid port {}", torrentClientPort_));
      break;
    }
    if (auto st = SendDataToClient(datagram, engine); !st.ok()) {
      log.Warnf("Failed to write to client. Exception {}", st.error().Text());
      continue;
    }
    lastPacketReceived_.store(UnixNow());
    log.Tracef("Forwarded {} bytes to client from peer {}", *n, targetPeerId_);
  }
  Log().Debugf("Stopped forwarding packets from server to client for peer {}", targetPeerId_);
}

// Paces registration by the last confirmation. With none yet, or one 120 seconds old, it registers
// every 500 ms until the relay answers; otherwise it looks again every 30 seconds. Confirmed at
// second 1000, and with data keeping the tunnel alive, the looks at 1030, 1060 and 1090 find it
// fresh and the one at 1120 registers again.
void UdpForwardHandler::KeepAlive() {
  while (KeepForwardingPackets()) {
    const int64_t confirmed = lastRegisteredSuccessfulMsg_.load();
    const int64_t now = UnixNow();
    if (confirmed != 0 && now < confirmed + kTunnelRegistrationFreshSeconds) {
      if (lastPacketReceived_.load() + kTunnelIdleSeconds < now) (void)Register();
      if (!SleepFor(clock_, kFreshCheckPeriod, stopNote_)) break;
    } else {
      (void)Register();
      if (!SleepFor(clock_, kReRegisterPeriod, stopNote_)) break;
    }
  }
  // Taken out of the table first, then stopped: a later request for the same key gets a new
  // tunnel, not this finished one. The task's own shared_ptr keeps the object alive through both
  // calls.
  if (auto service = service_.lock()) service->RemoveHandler(this);
  Stop();
}

}  // namespace brindlemo::udp_forward_client
