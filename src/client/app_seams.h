#pragma once
// Stand-ins for the subsystems the application starts that are not wired
// in yet (the engine client and the UDP forwarding client). Each does
// nothing and fails nothing, and says so in a debug line when it is made, so
// a manager runs end to end before its subsystem is wired in.
//
// Owned by the application object; safe from any thread.

#include <memory>
#include <string>

#include "torrentclient/engine.h"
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

// An engine client with no torrents that listens nowhere; adding a torrent
// is an error that says the engine is not wired in.
std::shared_ptr<torrentclient::Client> NewStandInEngine(const utils::Entry& log, const std::string& peerId);
std::unique_ptr<RelayClient> NewStandInRelay(const utils::Entry& log, const std::string& relayAddress);

}  // namespace brindlemo::client
