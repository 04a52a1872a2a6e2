/*
 * Makes the engine and relay clients the application holds behind its interfaces. One pair is
 * inert: the engine has no torrents and the relay has nothing to stop. The other relay wraps a
 * running UDP forwarding client and doubles as the factory for tunnels, which are wrapped in turn
 * so that peer discovery sees only ForwardTunnel.
 */
#include "client/app_seams.h"

#include "client/peer_discovery.h"
#include "udp_forward_client/udp_forward_handler.h"
#include "udp_forward_client/udp_forwarder_client.h"
#include "utils/text.h"

namespace brindlemo::client {

namespace {

// Look-ups find nothing and closing succeeds, so code that walks the torrents runs through without
// special cases; adding a torrent is the one thing that fails.
class StandInEngine : public torrentclient::Client {
 public:
  StandInEngine(const utils::Entry& log, std::string peerId) : peerId_(std::move(peerId)) {
    log.Debugf("engine client not wired in yet: no torrents, not listening (peer id {})", peerId_);
  }
  Result<std::shared_ptr<torrentclient::Torrent>> AddTorrent(std::string_view,
                                                             const torrentclient::StorageChoice&) override {
    return Error("the engine client is not available in this build yet");
  }
  Result<std::shared_ptr<torrentclient::Torrent>> AddMagnet(std::string_view,
                                                            const torrentclient::StorageChoice&) override {
    return Error("the engine client is not available in this build yet");
  }
  std::shared_ptr<torrentclient::Torrent> FindTorrent(const torrentclient::InfoHash&) const override {
    return nullptr;
  }
  std::vector<std::shared_ptr<torrentclient::Torrent>> Torrents() const override { return {}; }
  std::string PeerId() const override { return peerId_; }
  int ListenPort() const override { return 0; }
  Status Close() override { return Ok(); }

 private:
  std::string peerId_;
};

// Does not implement ForwardTunnelFactory, which is how RelayTunnelsOf finds that no tunnels can
// be opened.
class StandInRelay : public RelayClient {
 public:
  StandInRelay(const utils::Entry& log, const std::string& relayAddress) {
    log.Debugf("UDP forwarding client not wired in yet: no relay (address {})", Quote(relayAddress));
  }
  void Stop() override {}
};

}  // namespace

std::shared_ptr<torrentclient::Client> NewStandInEngine(const utils::Entry& log, const std::string& peerId) {
  return std::make_shared<StandInEngine>(log, peerId);
}
std::unique_ptr<RelayClient> NewStandInRelay(const utils::Entry& log, const std::string& relayAddress) {
  return std::make_unique<StandInRelay>(log, relayAddress);
}

namespace {

// A relayed tunnel as peer discovery starts it.
class RelayTunnel : public ForwardTunnel {
 public:
  explicit RelayTunnel(std::shared_ptr<udp_forward_client::UdpForwardHandler> handler)
      : handler_(std::move(handler)) {}
  Status Start() override { return handler_->Start(); }

 private:
  // Shared ownership keeps the handler alive for as long as discovery holds the tunnel.
  std::shared_ptr<udp_forward_client::UdpForwardHandler> handler_;
};

// The running relay client; peer discovery opens its tunnels through it.
class UdpForwarderRelay : public RelayClient, public ForwardTunnelFactory {
 public:
  // Takes a client that is already running; NewUdpForwarderRelay starts it before wrapping it.
  explicit UdpForwarderRelay(std::shared_ptr<udp_forward_client::UdpForwarderClient> client)
      : client_(std::move(client)) {}
  void Stop() override { client_->Stop(); }
  // Hands out a share of the client, so it can outlive this object; Stop is what ends its work,
  // not destruction here.
  std::shared_ptr<udp_forward_client::UdpForwarderClient> Forwarder() override { return client_; }

  std::string OwnPeerId() const override { return client_->PeerId(); }
  std::shared_ptr<ForwardTunnel> CreateForwardHandler(const std::string& infoHash, const std::string& targetPeerId,
                                                      bool outgoing) override {
    auto handler = client_->CreateForwardHandler(infoHash, targetPeerId, outgoing);
    // Passed on as null, since a wrapper around no handler would fail only later, when Start
    // dereferences it.
    if (!handler) return nullptr;
    return std::make_shared<RelayTunnel>(std::move(handler));
  }

 private:
  std::shared_ptr<udp_forward_client::UdpForwarderClient> client_;
};
}  // namespace

// Builds, configures and starts the client in one go, so callers have no start step and owe only
// Stop.
std::unique_ptr<RelayClient> NewUdpForwarderRelay(
    const utils::Entry& log, const std::string& peerId, int port, const std::optional<utils::Environment>& env,
    std::function<void(const std::string&, const std::string&, const std::string&)> requestToConnect,
    const std::string& relayAddress) {
  auto client = udp_forward_client::UdpForwarderClient::NewUdpForwarderClient(peerId, port, env,
                                                                              std::move(requestToConnect), relayAddress);
  // Set before Start, so that what the start reports already goes to the application's log.
  client->SetLog(log);
  client->Start();
  return std::make_unique<UdpForwarderRelay>(std::move(client));
}

}  // namespace brindlemo::client
