#pragma once
// Stand-ins for the subsystems the application starts that are not wired
// in yet (the engine client and the UDP forwarding client). Each does
// nothing and fails nothing, and says so in a debug line when it is made, so
// a manager runs end to end before its subsystem is wired in.
//
// Owned by the application object; safe from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "torrentclient/engine.h"
#include "utils/environment.h"
#include "utils/log.h"
#include "utils/result.h"

namespace brindlemo::udp_forward_client {
class UdpForwarderClient;
}

namespace brindlemo::client {

// The relay client as the application uses it: made at start-up, stopped by
// the stop sequence.
class RelayClient {
 public:
  virtual ~RelayClient() = default;
  virtual void Stop() = 0;
  // The real relay client behind this seam (none for the stand-in): peer
  // discovery opens its tunnels through it.
  virtual std::shared_ptr<udp_forward_client::UdpForwarderClient> Forwarder() { return nullptr; }
};

// An engine client with no torrents that listens nowhere; adding a torrent
// is an error that says the engine is not wired in.
std::shared_ptr<torrentclient::Client> NewStandInEngine(const utils::Entry& log, const std::string& peerId);
std::unique_ptr<RelayClient> NewStandInRelay(const utils::Entry& log, const std::string& relayAddress);

// The UDP forwarding client: made with the application's peer id, the
// engine's listening port, the environment, the connect-request callback
// and the relay address; its logger is `log`; started at once (with an empty
// relay address it only logs that it cannot start). Stop ends all its tasks.
std::unique_ptr<RelayClient> NewUdpForwarderRelay(
    const utils::Entry& log, const std::string& peerId, int port, const std::optional<utils::Environment>& env,
    std::function<void(const std::string&, const std::string&, const std::string&)> requestToConnect,
    const std::string& relayAddress);

}  // namespace brindlemo::client
