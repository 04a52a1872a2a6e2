/*
 * Wraps the UDP forwarding client for the rest of the application. NewUdpForwarderRelay builds the
 * client, sets it up, starts it and hands it back inside an adapter that has two faces: Stop for
 * the application, and a tunnel factory for peer discovery. The returned pointer shows the Stop
 * side alone, so the factory side has to be reached by a cast. Adapter and tunnels hold their
 * client or handler by shared pointer.
 */
#include "client/app/app_seams.h"

#include "client/share/peer_discovery.h"
#include "udp_forward_client/udp_forward_handler.h"
#include "udp_forward_client/udp_forwarder_client.h"

namespace brindlemo::client {

namespace {

// A relayed tunnel as peer discovery starts it.
class RelayTunnel : public ForwardTunnel {
 public:
  explicit RelayTunnel(std::shared_ptr<udp_forward_client::UdpForwardHandler> handler)
      : handler_(std::move(handler)) {}
  Status Start() override { return handler_->Start(); }

 private:
  std::shared_ptr<udp_forward_client::UdpForwardHandler> handler_;
};

// The running relay client; peer discovery opens its tunnels through it.
class UdpForwarderRelay : public RelayClient, public ForwardTunnelFactory {
 public:
  explicit UdpForwarderRelay(std::shared_ptr<udp_forward_client::UdpForwarderClient> client)
      : client_(std::move(client)) {}
  void Stop() override { client_->Stop(); }

  std::string OwnPeerId() const override { return client_->PeerId(); }
  std::shared_ptr<ForwardTunnel> CreateForwardHandler(const std::string& infoHash, const std::string& targetPeerId,
                                                      bool outgoing) override {
    auto handler = client_->CreateForwardHandler(infoHash, targetPeerId, outgoing);
    // A missing handler is passed on as a null tunnel; wrapped in a RelayTunnel it would look
    // usable until Start dereferenced it.
    if (!handler) return nullptr;
    return std::make_shared<RelayTunnel>(std::move(handler));
  }

 private:
  std::shared_ptr<udp_forward_client::UdpForwarderClient> client_;
};
}  // namespace

std::unique_ptr<RelayClient> NewUdpForwarderRelay(
    const utils::Entry& log, const std::string& peerId, int port, const std::optional<utils::Environment>& env,
    std::function<void(const std::string&, const std::string&, const std::string&)> requestToConnect,
    const std::string& relayAddress, std::function<void(const std::string& ip, bool open)> tunnelAddress,
    std::function<void(const std::string& infoHash, const std::string& peerId)> relayedPeerComing) {
  auto client = udp_forward_client::UdpForwarderClient::NewUdpForwarderClient(peerId, port, env,
                                                                              std::move(requestToConnect), relayAddress);
  // Logger and observer go in before Start, so that work begun by Start already finds both.
  client->SetLog(log);
  client->SetTunnelObserver({std::move(tunnelAddress), std::move(relayedPeerComing)});
  client->Start();
  return std::make_unique<UdpForwarderRelay>(std::move(client));
}

}  // namespace brindlemo::client
