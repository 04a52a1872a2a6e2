#pragma once
// The UDP forwarding client as the application starts and stops it.
//
// Owned by the application object; safe from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/environment.h"
#include "utils/log.h"
#include "utils/result.h"

namespace brindlemo::client {

// The relay client as the application uses it: made at start-up, stopped by
// the stop sequence.
class RelayClient {
 public:
  virtual ~RelayClient() = default;
  virtual void Stop() = 0;
};

// The UDP forwarding client: made with the application's peer id, the
// engine's listening port, the environment, the connect-request callback
// and the relay address; its logger is `log`; started at once (with an empty
// relay address it only logs that it cannot start). Stop ends all its tasks.
std::unique_ptr<RelayClient> NewUdpForwarderRelay(
    const utils::Entry& log, const std::string& peerId, int port, const std::optional<utils::Environment>& env,
    std::function<void(const std::string&, const std::string&, const std::string&)> requestToConnect,
    const std::string& relayAddress,
    std::function<void(const std::string& ip, bool open)> tunnelAddress = nullptr,
    std::function<void(const std::string& infoHash, const std::string& peerId)> relayedPeerComing = nullptr);

}  // namespace brindlemo::client
