#pragma once
// The manager's client of the UDP forwarding relay: one control socket to
// the relay, the ping loop that learns this client's public address, the
// registration loop that keeps the client registered under it, the receive
// loop that handles the relay's control datagrams, and the table of relayed
// tunnels (UdpForwardHandler).
//
// Owned by the application object (one per manager), which makes it with
// NewUdpForwarderClient, calls Start once and Stop when it stops. Stop ends
// every task of the client and of its tunnels before it returns. Every
// method is safe from any thread; Stop must not be called from the
// request-to-connect callback.
//
// Control datagrams are accepted only from the relay's own address; a
// datagram from anywhere else, one that is not a JSON object, one of an
// unknown action or protocol version, or one with malformed fields is
// refused with a log line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "udp_forward_client/task_group.h"
#include "udp_forward_client/tunnel_addresses.h"
#include "udp_forward_client/udp_socket.h"
#include "utils/clock.h"
#include "utils/environment.h"
#include "utils/log.h"
#include "utils/sync.h"

namespace brindlemo::udp_forward_client {

class UdpForwardHandler;
struct UdpForwarderPacket;

// Registration period: while registered the loop checks every half period,
// and a registration is fresh for two periods after the last confirmation.
inline constexpr int64_t kRegistrationPeriodSeconds = 60;
inline constexpr int64_t kRegistrationFreshSeconds = 2 * kRegistrationPeriodSeconds;
// Control datagrams from the relay are read into a buffer of this size.
inline constexpr size_t kControlBufferBytes = 1024;

class UdpForwarderClient : public std::enable_shared_from_this<UdpForwarderClient> {
 public:
  // (peer address "ip:port", peer id, info hash); runs on the receive task.
  using RequestToConnectFunc =
      std::function<void(const std::string& addr, const std::string& peerId, const std::string& infoHash)>;

  struct Key {};
  UdpForwarderClient(Key, std::string peerId, int64_t torrentPort, std::optional<utils::Environment> env,
                     RequestToConnectFunc callback, std::string forwardServerAddress, Clock& clock);
  ~UdpForwarderClient();
  UdpForwarderClient(const UdpForwarderClient&) = delete;
  UdpForwarderClient& operator=(const UdpForwarderClient&) = delete;

  // A client that is not running, with no tunnels and no control socket.
  static std::shared_ptr<UdpForwarderClient> NewUdpForwarderClient(std::string peerId, int64_t torrentPort,
                                                                   std::optional<utils::Environment> env,
                                                                   RequestToConnectFunc callback,
                                                                   std::string forwardServerAddress,
                                                                   Clock& clock = Clock::Real());

  // Starts the ping, registration and receive loops (not without a relay
  // address, and only once per client).
  void Start();
  // Stops the loops and every tunnel and waits for all their tasks. Closes
  // the control socket. Calling it again does nothing.
  void Stop();

  void SetLog(const utils::Entry& log);
  utils::Entry Log() const;

  // Opens the control socket on first use.
  Status EnsureServerConn();
  std::shared_ptr<UdpSocket> getServerConn() const;
  std::optional<SockAddr> GetPublicAddr() const;
  void setPublicAddr(const SockAddr& addr);

  bool RegisterSuccessfulNotTooLongAgo() const;
  bool IsRegistered() const;
  bool CanPingTorrentPort() const { return forwardServerCanPingTorrentPort_.load(); }
  bool IsServiceRunning() const { return serviceIsRunning_.load(); }
  bool ReceivedIncorrectPublicIp() const { return receivedIncorrectPublicIp_.load(); }
  bool IsHealthy() const;
  // Unix seconds of the last register_client sent, 0 = never.
  int64_t RegistrationRequestSent() const { return registrationRequestSent_.load(); }

  // The tunnel filed under "<info hash>-<target peer>-<outgoing>", and that key.
  std::pair<std::shared_ptr<UdpForwardHandler>, std::string> GetHandler(const std::string& infoHash,
                                                                        const std::string& targetPeerId,
                                                                        bool outgoing) const;
  // The tunnel for that key, existing or new (not started); none for this
  // client's own peer id or when an incoming route's listener cannot open.
  std::shared_ptr<UdpForwardHandler> CreateForwardHandler(const std::string& infoHash,
                                                          const std::string& targetPeerId, bool outgoing);
  void RemoveHandler(const UdpForwardHandler* handler);
  size_t HandlerCount() const;

  // Asks the relay to have the receiving peer connect to the sender's address.
  void RequestPeerToConnect(const std::string& senderIp, int64_t senderPort, const std::string& receiverPeerId,
                            const std::string& infoHash);

  const std::string& PeerId() const { return peerId_; }
  int64_t LocalTorrentClientPort() const { return localTorrentClientPort_; }
  const std::string& ForwardServerAddress() const { return forwardServerAddress_; }
  const std::optional<utils::Environment>& Environment() const { return environment_; }

  // What the engine needs to know of the tunnels; each member may be empty.
  // Called on the relay client's and the tunnels' tasks.
  struct TunnelObserver {
    // A tunnel's own loopback address opened (true) or closed (false):
    // connections from or to it are relayed.
    std::function<void(const std::string& ip, bool open)> address;
    // A relayed connection to `peerId` for the torrent `infoHash` ("" when
    // the relay named none) is about to reach the engine.
    std::function<void(const std::string& infoHash, const std::string& peerId)> relayedPeerComing;
  };
  // Set before tunnels exist.
  void SetTunnelObserver(TunnelObserver observer);

  // For the tunnels: their own loopback addresses, announced as they open
  // and close, and the start of the relayed traffic they carry.
  std::string NextTunnelAddress() { return tunnelAddresses_.Next(); }
  void TunnelAddressChanged(const std::string& ip, bool open);
  void RelayedPeerComing(const std::string& infoHash, const std::string& peerId);

  // For the tunnels: the clock, the task group and the client's stop signal.
  Clock& GetClock() const { return clock_; }
  int64_t UnixNow() const;
  bool Go(std::function<void()> task);

 private:
  void PingForwardServer();
  void RegisterAndKeepAlive();
  void ReceiveForwardServerPackets();
  void HandleControlDatagram(std::string_view datagram);
  void HandleAddRoute(const UdpForwarderPacket& packet);
  void HandleRequestToConnect(const UdpForwarderPacket& packet);

  const int64_t localTorrentClientPort_;
  std::atomic<int64_t> registrationRequestSent_{0};
  const std::string peerId_;
  const std::optional<utils::Environment> environment_;
  const RequestToConnectFunc requestToConnectCallback_;
  const std::string forwardServerAddress_;
  Clock& clock_;

  mutable std::mutex logMu_;
  // Guarded by logMu_.
  utils::Entry log_;

  TunnelAddresses tunnelAddresses_;
  mutable std::mutex observerMu_;
  TunnelObserver tunnelObserver_;  // guarded by observerMu_

  mutable std::mutex handlersMu_;
  // Guarded by handlersMu_.
  std::map<std::string, std::shared_ptr<UdpForwardHandler>> handlers_;

  mutable std::mutex connMu_;
  // Guarded by connMu_.
  std::shared_ptr<UdpSocket> serverConn_;
  std::optional<SockAddr> publicAddr_;

  // Fired when the control socket exists / when a public address is known.
  Notification serverConnReady_;
  Notification publicAddrKnown_;
  Notification stop_;

  std::atomic<bool> serviceIsRunning_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> forwardServerCanPingTorrentPort_{false};
  std::atomic<bool> receivedIncorrectPublicIp_{false};
  std::atomic<bool> registerLoopRunning_{false};
  std::atomic<int64_t> lastRegisterSuccessResponse_{0};

  TaskGroup tasks_;
};

}  // namespace brindlemo::udp_forward_client
