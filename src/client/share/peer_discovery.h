#pragma once
// PeerDiscovery: the three ways a running share looks for peers besides
// what the engine finds itself, each a task of its own that ends when the
// share stops:
//  - local-address publishing: every 60 s the share tells the tracker this
//    client's address and BitTorrent port as an extra address "local";
//  - tracker peers: the tracker's peer list is added to the torrent (tag
//    "Tr"), polled every second while it changes and backing off to 10 s
//    (60 s while the torrent has active peers) while it stays the same;
//  - cloud peers and relayed tunnels: while a transfer with the service's
//    cloud peers is useful, cloud peers are dialled directly over TCP (tag
//    "M") and relayed UDP tunnels are opened to the share's peers, a cloud
//    peer getting 10 s to connect directly before it gets a tunnel.
//
// One PeerDiscovery per manager, owned by the application; it must outlive
// the shares it serves, and its destructor ends and joins every task it
// started. Every operation is safe from any thread. The loops read the share
// only through its accessors and hold none of the share's locks while they
// call the service, the engine or the relay client.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messages/service_peers.h"
#include "torrentclient/engine.h"
#include "utils/clock.h"
#include "utils/log.h"
#include "utils/result.h"
#include "utils/sync.h"

namespace brindlemo::utils {
class IncrementalTicker;
}

namespace brindlemo::client {

class ShareInfo;

// One relayed tunnel to one peer, as peer discovery drives it. Start does
// nothing on a tunnel that runs already.
class ForwardTunnel {
 public:
  virtual ~ForwardTunnel() = default;
  virtual Status Start() = 0;
};

// The relay client as peer discovery opens tunnels through it. Owned by the
// application; safe from any thread.
class ForwardTunnelFactory {
 public:
  virtual ~ForwardTunnelFactory() = default;
  // The relay client's own peer id (no tunnel is opened to it).
  virtual std::string OwnPeerId() const = 0;
  // The running tunnel to that peer for that share, or a new one (not
  // started); null when none can be made.
  virtual std::shared_ptr<ForwardTunnel> CreateForwardHandler(const std::string& infoHash,
                                                              const std::string& targetPeerId, bool outgoing) = 0;
};

// The manager as peer discovery needs it: the tracker's peer API, this
// client's identity and listening port, the relay address. Owned by the
// application; safe from any thread.
class DiscoveryHost {
 public:
  virtual ~DiscoveryHost() = default;
  // The tracker's peer list with FetchTime set; none on any failure.
  virtual std::optional<messages::PeersInfoResponse> GetPeersInfo(const std::string& infoHash,
                                                                  const std::string& peerId) = 0;
  virtual Status AddExtraIp(const std::string& infoHash, const std::string& ip, int port, const std::string& type,
                            const std::string& peerId, int64_t left) = 0;
  // This client's peer id.
  virtual std::string PeerId() = 0;
  // The engine's listening port.
  virtual int ListenPort() = 0;
  // The first relay address of the service's list, or "".
  virtual std::string GetForwardServerAddress() = 0;
  // APP_NAME as the application read it at start.
  virtual std::string AppName() = 0;
  // The local address that carries outbound traffic.
  virtual Result<std::string> GetOutboundIP();
  // Whether the service runs on this machine, so that its cloud peers may
  // sit at loopback or link-local addresses.
  virtual bool ServiceIsLocal() { return false; }
};

// Periods of the loops.
inline constexpr Duration kLocalAddressPeriod = std::chrono::seconds(60);
inline constexpr Duration kTrackerPeerMinInterval = std::chrono::seconds(1);
inline constexpr Duration kTrackerPeerIdleCeiling = std::chrono::seconds(10);
inline constexpr Duration kTrackerPeerActiveCeiling = std::chrono::seconds(60);
inline constexpr Duration kCloudLoopInitial = std::chrono::seconds(1);
inline constexpr Duration kCloudLoopMax = std::chrono::seconds(600);
// How long a cloud peer dialled directly has before it gets a tunnel.
inline constexpr Duration kCloudDirectDialGrace = std::chrono::seconds(10);

// ---- Plain functions of their inputs ----

// The engine peer records of the tracker's list worth adding (tag "Tr"):
// not ourselves, a valid port and dialable address, not a seeder when we
// are complete, each address once (an IPv4-mapped IPv6 address as IPv4).
std::vector<torrentclient::PeerAddress> TrackerPeers(const messages::PeersInfoResponse* answer,
                                                     const std::string& ownPeerId, bool complete);
// The added peers' "ip:port" texts ("[v6]:port"), sorted and joined by ",".
std::string trackerPeerFingerprint(const std::vector<torrentclient::PeerAddress>& peers);
// The tracker loop's next interval after a pass.
Duration nextTrackerPeerInterval(Duration current, bool fingerprintChanged, bool activePeers);
// The engine record of a cloud peer's direct TCP endpoint (tag "M"), or none
// when the entry is not a usable cloud endpoint.
std::optional<torrentclient::PeerAddress> directCloudPeerInfo(const messages::PeerInfo& peer);

// ---- The one-loop-per-share guard and the cloud dial marks ----

// (run number, whether the caller may start a loop).
std::pair<uint64_t, bool> beginCloudDiscoveryLoop(ShareInfo& share);
// Clears the running mark only when `run` is still the latest loop.
void finishCloudDiscoveryLoop(ShareInfo& share, uint64_t run);
// True the first time for that peer id; records `now` as the first dial.
bool markCloudDirectDialStarted(ShareInfo& share, const std::string& peerId, SystemTime now);
bool cloudDirectDialInGracePeriod(ShareInfo& share, const std::string& peerId, SystemTime now);
// The torrent has a TCP connection to exactly this 20-byte peer id.
bool hasDirectCloudConnection(const ShareInfo& share, const std::string& peerId);
// Whether a transfer with the cloud is still useful for the share.
bool needsCloudPeerDiscovery(const ShareInfo& share);

// The tasks one owner runs for its shares: each body runs on a thread of
// its own and must end once `Stopping` fires or its share stops; the
// destructor fires Stopping and joins them all. Tasks that ended are joined
// as new ones start, so the set does not grow with the shares a manager
// sees over its life. Safe from any thread.
class ShareTaskSet {
 public:
  explicit ShareTaskSet(utils::Entry log) : log_(std::move(log)) {}
  ~ShareTaskSet();
  ShareTaskSet(const ShareTaskSet&) = delete;
  ShareTaskSet& operator=(const ShareTaskSet&) = delete;
  void Go(std::function<void()> body);
  Notification& Stopping() { return stop_; }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  utils::Entry log_;
  Notification stop_;
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<Task> tasks_;
};

class PeerDiscovery {
 public:
  // `host` and `clock` must outlive this object.
  PeerDiscovery(DiscoveryHost& host, utils::Entry log, Clock& clock = Clock::Real());
  ~PeerDiscovery();
  PeerDiscovery(const PeerDiscovery&) = delete;
  PeerDiscovery& operator=(const PeerDiscovery&) = delete;

  // The three loops in their order (local address, cloud peers and
  // tunnels, tracker peers); `relay` may be null (no tunnels) and must
  // outlive the share's loops.
  void StartAll(const std::shared_ptr<ShareInfo>& share, ForwardTunnelFactory* relay);

  void StartPublishLocalIpLoop(const std::shared_ptr<ShareInfo>& share, const std::string& peerId);
  void StartTrackerPeerLoop(const std::shared_ptr<ShareInfo>& share);
  // Does nothing while a loop of this share runs.
  void StartUdpForwardingLoop(const std::shared_ptr<ShareInfo>& share, ForwardTunnelFactory* relay);

  // ---- One pass of each loop ----
  void publishLocalIp(ShareInfo& share, const std::string& peerId);
  // (fingerprint of the peers added, whether the torrent has active peers).
  std::pair<std::string, bool> addTrackerPeers(ShareInfo& share);
  void ConnectToCloudPeersDirectly(ShareInfo& share);
  void StartUDPForwardingTunnel(ShareInfo& share, ForwardTunnelFactory& relay);

 private:
  void cloudLoop(const std::shared_ptr<ShareInfo>& share, ForwardTunnelFactory* relay, uint64_t run,
                 std::shared_ptr<utils::IncrementalTicker> ticker);

  DiscoveryHost& host_;
  utils::Entry log_;
  Clock& clock_;
  // Last: its destructor ends and joins the loops before the rest goes.
  ShareTaskSet tasks_;
};

}  // namespace brindlemo::client
