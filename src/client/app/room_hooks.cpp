/*
 * Passes calls from narrow interfaces on to the application object, so that shares, the share
 * host, the local API, the engine and peer discovery reach it without knowing its type. The
 * adapters hold just a reference and cache nothing, so an answer reflects the application's fields
 * at the time of the call. Where a part may not be made yet it is checked first, and a neutral
 * value or an error is given instead.
 */
#include "client/app/room_hooks.h"

#include "client/app/app.h"
#include "client/share/share_info.h"
#include "utils/environment.h"

namespace brindlemo::client {

WaitGroup& AppShareHooks::GracefulShutdownWG() { return app_.GracefulShutdownWG; }
// Answered by SubApp, the concrete application on top of BaseApp; false while none is set.
bool AppShareHooks::EnableFileWatcher() { return app_.SubApp && app_.SubApp->EnableFileWatcher(); }
std::string AppShareHooks::PeerId() { return app_.PeerId; }

ShareEnv AppShareHostHooks::NewShareEnv() { return app_.NewShareEnv(); }
WaitGroup& AppShareHostHooks::GracefulShutdownWG() { return app_.GracefulShutdownWG; }
void AppShareHostHooks::AddSharedFile(const std::shared_ptr<ShareInfo>& share) { app_.AddSharedFile(share); }
void AppShareHostHooks::RegisterFile(const std::shared_ptr<ShareInfo>& share) { app_.RegisterFile(share); }
void AppShareHostHooks::DropSharedFile(const std::string& shareId) { app_.dropSharedFileEntry(shareId); }
std::shared_ptr<ShareInfo> AppShareHostHooks::GetSharedFile(const std::string& shareId) const {
  return app_.GetSharedFile(shareId);
}
std::vector<std::shared_ptr<ShareInfo>> AppShareHostHooks::GetAllSharedFiles() const {
  return app_.GetAllSharedFiles();
}
std::vector<std::string> AppShareHostHooks::SignAnnounceURLs(std::vector<std::string> urls) const {
  return app_.SignAnnounceURLs(std::move(urls));
}
// TrySend offers the code and its result is dropped, so the caller is not told whether it was
// taken.
void AppShareHostHooks::Exit(int code) { app_.ExitCode.TrySend(code); }

bool AppApiHooks::NoAuth() const { return app_.NoAuth; }
std::string AppApiHooks::EnvName() const { return app_.Env ? app_.Env->Name : std::string(); }
std::string AppApiHooks::PeerId() const { return app_.PeerId; }
utils::Entry AppApiHooks::Logger() const { return app_.Log; }
std::vector<std::shared_ptr<ShareInfo>> AppApiHooks::GetAllSharedFiles() const { return app_.GetAllSharedFiles(); }
std::shared_ptr<ShareInfo> AppApiHooks::GetShareByInfoHash(const std::string& infoHash) const {
  return app_.GetShareByInfoHash(infoHash);
}
void AppApiHooks::Exit(int code) { app_.ExitCode.TrySend(code); }

Result<std::vector<torrentclient::TurnServerInfo>> EngineTurnProvider::GetTurnConfigs() {
  auto turns = server_.GetTurnConfigs();
  if (!turns.ok()) return turns.error();
  std::vector<torrentclient::TurnServerInfo> out;
  for (const auto& t : *turns) out.push_back({t.Url, t.Username, t.Credential});
  return out;
}

namespace {

class AppDiscoveryHost : public DiscoveryHost {
 public:
  explicit AppDiscoveryHost(BaseApp& app) : app_(app) {}
  std::optional<messages::PeersInfoResponse> GetPeersInfo(const std::string& infoHash,
                                                          const std::string& peerId) override {
    // Without a service client this look-up has no answer rather than an error, while AddExtraIp
    // below reports one.
    if (!app_.ServerRequests) return std::nullopt;
    return app_.ServerRequests->GetPeersInfo(infoHash, peerId);
  }
  Status AddExtraIp(const std::string& infoHash, const std::string& ip, int port, const std::string& type,
                    const std::string& peerId, int64_t left) override {
    if (!app_.ServerRequests) return Error("no service client");
    return app_.ServerRequests->AddExtraIp(infoHash, ip, port, type, peerId, left);
  }
  std::string PeerId() override { return app_.PeerId; }
  int ListenPort() override { return app_.TorrentClient ? app_.TorrentClient->ListenPort() : 0; }
  std::string GetForwardServerAddress() override { return app_.GetForwardServerAddress(); }
  std::string AppName() override { return app_.Name; }
  bool ServiceIsLocal() override { return app_.Env && utils::ServiceIsLocal(*app_.Env); }

 private:
  BaseApp& app_;  // owns the host through ClientApp
};

}  // namespace

std::unique_ptr<DiscoveryHost> NewAppDiscoveryHost(BaseApp& app) { return std::make_unique<AppDiscoveryHost>(app); }

// A cast across to the second base that UdpForwarderRelay has and StandInRelay lacks, so the
// latter gives null, as does an unset pointer. The result is borrowed: it is good only while
// app.UdpForwarder keeps the same object.
ForwardTunnelFactory* RelayTunnelsOf(BaseApp& app) {
  return dynamic_cast<ForwardTunnelFactory*>(app.UdpForwarder.get());
}

}  // namespace brindlemo::client
