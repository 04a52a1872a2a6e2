#include "client/app_seams.h"

namespace brindlemo::client {

namespace {

class StandInEngine : public EngineClient {
 public:
  StandInEngine(const utils::Entry& log, const std::string& peerId) {
    log.Debugf("engine client not wired in yet: no torrents, not listening (peer id {})", peerId);
  }
  int ListenPort() const override { return 0; }
  std::shared_ptr<EngineTorrent> FindTorrent(const std::array<uint8_t, 20>&) const override { return nullptr; }
  std::vector<std::shared_ptr<EngineTorrent>> Torrents() const override { return {}; }
  Status Close() override { return Ok(); }
};

class StandInService : public ServiceClient {
 public:
  explicit StandInService(const utils::Entry& log) {
    log.Debug("service client not wired in yet: no requests to the service");
  }
};

class StandInRelay : public RelayClient {
 public:
  explicit StandInRelay(const utils::Entry& log) { log.Debug("UDP forwarding client not wired in yet: no relay"); }
  void Stop() override {}
};

}  // namespace

std::unique_ptr<EngineClient> NewStandInEngine(const utils::Entry& log, const std::string& peerId) {
  return std::make_unique<StandInEngine>(log, peerId);
}
std::unique_ptr<ServiceClient> NewStandInService(const utils::Entry& log) {
  return std::make_unique<StandInService>(log);
}
std::unique_ptr<RelayClient> NewStandInRelay(const utils::Entry& log) {
  return std::make_unique<StandInRelay>(log);
}

}  // namespace brindlemo::client
