#pragma once
// One relayed tunnel to one remote peer. It registers itself with the relay
// on a UDP socket of its own and passes data datagrams unchanged between the
// relay and the local BitTorrent engine; datagrams from the relay that begin
// with `{"` are control datagrams and never reach the engine.
//
// An incoming route (made when the relay sends add_route) listens on
// 127.0.0.1 at a system-chosen port that the engine is given as a peer; an
// outgoing tunnel (opened for a share's peer) dials the engine's listening
// port when the first relayed datagram arrives.
//
// Made only by UdpForwarderClient::CreateForwardHandler, which owns the table
// of tunnels; its three tasks run on the client's task group and end when the
// tunnel stops, times out, or the client stops. Every method is safe from
// any thread; Stop may be called any number of times. A stopped tunnel does
// not start again: the client makes a new one for the same key.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "udp_forward_client/udp_socket.h"
#include "utils/clock.h"
#include "utils/log.h"
#include "utils/result.h"
#include "utils/sync.h"

namespace brindlemo::udp_forward_client {

class UdpForwarderClient;

// A tunnel lives while it forwarded data (or was made) less than this long
// ago, and its registration is fresh this long after the last confirmation.
inline constexpr int64_t kTunnelIdleSeconds = 120;
inline constexpr int64_t kTunnelRegistrationFreshSeconds = 120;
inline constexpr size_t kDatagramBufferBytes = 65535;

class UdpForwardHandler : public std::enable_shared_from_this<UdpForwardHandler> {
 public:
  struct Key {};
  UdpForwardHandler(Key, std::string myPeerId, std::string targetPeerId, std::weak_ptr<UdpForwarderClient> service,
                    int64_t torrentClientPort, std::string infoHash, bool outgoing, Clock& clock);

  // A tunnel that is not running; none when an incoming route's listener
  // cannot be opened.
  static std::shared_ptr<UdpForwardHandler> NewUdpForwardHandler(const std::string& myPeerId,
                                                                 const std::string& targetPeerId,
                                                                 const std::shared_ptr<UdpForwarderClient>& service,
                                                                 int64_t torrentClientPort,
                                                                 const std::string& infoHash, bool outgoing);

  // Registers the tunnel and starts its tasks; does nothing on a running one.
  Status Start();
  void Stop();

  Status Register();
  Status SendStopMessage();
  Status EnsureServerConnection();
  std::shared_ptr<UdpSocket> getConnToServer() const;
  std::shared_ptr<UdpSocket> GetConnToClient() const;
  bool KeepForwardingPackets() const;

  // One datagram from the engine's side into buf; 0 when none was read.
  size_t ReceiveDataFromClient(std::span<char> buf);
  // One datagram to the engine's side.
  Status SendDataToClient(std::string_view datagram, const SockAddr& addr);

  void SetLog(const utils::Entry& log);
  utils::Entry Log() const;

  const std::string& MyPeerId() const { return myPeerId_; }
  const std::string& TargetPeerId() const { return targetPeerId_; }
  const std::string& InfoHash() const { return infoHash_; }
  int64_t TorrentClientPort() const { return torrentClientPort_; }
  bool Outgoing() const { return outgoing_; }
  // The loopback address this tunnel meets the engine from (its own).
  const std::string& TunnelAddress() const { return tunnelAddress_; }
  // The incoming route's listener (none for an outgoing tunnel).
  const std::shared_ptr<UdpSocket>& ClientListener() const { return clientListener_; }
  int64_t LastPacketReceived() const { return lastPacketReceived_.load(); }
  int64_t LastRegisteredSuccessfulMsg() const { return lastRegisteredSuccessfulMsg_.load(); }
  bool Stopped() const { return stopped_.load(); }
  // Field values for diagnostics.
  std::string String() const;

 private:
  void ReceiveDataFromClientLoop();
  void ReceiveDataFromServerLoop();
  void KeepAlive();
  void HandleControlDatagram(std::string_view datagram);
  int64_t UnixNow() const;

  mutable std::mutex connMu_;
  // Guarded by connMu_.
  std::shared_ptr<UdpSocket> connToServer_;
  std::shared_ptr<UdpSocket> connToClient_;
  // Set when the tunnel is made, never changed.
  std::shared_ptr<UdpSocket> clientListener_;
  std::string tunnelAddress_;

  const std::string myPeerId_;
  const std::string targetPeerId_;
  const int64_t torrentClientPort_;
  const std::weak_ptr<UdpForwarderClient> service_;
  const std::string infoHash_;
  const bool outgoing_;
  Clock& clock_;

  mutable std::mutex logMu_;
  // Guarded by logMu_.
  utils::Entry log_;

  std::atomic<int64_t> lastPacketReceived_;
  std::atomic<bool> stopped_{true};
  std::atomic<int64_t> lastRegisteredSuccessfulMsg_{0};
  // Set by the first Stop; a finished tunnel never runs again.
  std::atomic<bool> finished_{false};
  Notification stopNote_;
  // Fired once the outgoing tunnel's engine socket exists.
  Notification connToClientReady_;
};

}  // namespace brindlemo::udp_forward_client
