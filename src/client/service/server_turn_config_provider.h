#pragma once
// What the engine's configuration needs from the service client: the
// service's TURN servers. Implemented by ServerRequests; tests put a fake
// in its place. Safe from any thread.

#include <vector>

#include "messages/service_info.h"
#include "utils/result.h"

namespace brindlemo::client {

class TurnConfigProvider {
 public:
  virtual ~TurnConfigProvider() = default;
  virtual Result<std::vector<messages::TurnServerInfo>> GetTurnConfigs() = 0;
};

}  // namespace brindlemo::client
