#pragma once
// The bridge's engine seam over the libtorrent client.
//
// Holds a reference to the client, which its owner keeps alive for as
// long as this object. Safe from any thread but the engine's own.

#include "torrentclient/engine.h"
#include "webtorrent/bridge_engine.h"

namespace brindlemo::torrentclient {

class LtBridgeEngine : public webtorrent::BridgeEngine {
 public:
  explicit LtBridgeEngine(Client& client) : client_(client) {}

  Status AddBridgedPeer(const std::string& info_hash, const std::string& ip, uint16_t port) override;
  uint16_t ListenPort() const override;
  std::vector<std::vector<std::string>> AnnounceList(const std::string& info_hash) const override;
  std::optional<webtorrent::AnnounceStatus> TorrentStatus(const std::string& info_hash) const override;

 private:
  Client& client_;  // kept alive by the owner
};

}  // namespace brindlemo::torrentclient
