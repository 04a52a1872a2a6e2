#pragma once
// The application's side of the seams the rooms below it call through: each
// class here implements one narrow interface that a lower room owns, over
// the application object, so that nothing below the application includes
// its headers.
//
// Each object is a member of the application object, which owns it and
// outlives whoever was handed it. Safe from any thread, as the application
// object's fields they read are.

#include <memory>
#include <string>
#include <vector>

#include "client/localapi/api_app.h"
#include "client/service/server_requests_interface.h"
#include "client/share/peer_discovery.h"
#include "client/share/share_host_app.h"
#include "client/share/share_lifecycle.h"
#include "torrentclient/torrent_client.h"

namespace brindlemo::client {

class BaseApp;

// The application as its shares call it (ShareApp), kept apart from BaseApp
// because the two name different things alike (GracefulShutdownWG).
class AppShareHooks : public ShareApp {
 public:
  explicit AppShareHooks(BaseApp& app) : app_(app) {}
  WaitGroup& GracefulShutdownWG() override;
  bool EnableFileWatcher() override;
  std::string PeerId() override;

 private:
  BaseApp& app_;  // owns this object
};

// The application as the share host reaches it: its registry, its shares'
// bindings, its wait group and exit code.
class AppShareHostHooks : public ShareHostApp {
 public:
  explicit AppShareHostHooks(BaseApp& app) : app_(app) {}
  ShareEnv NewShareEnv() override;
  WaitGroup& GracefulShutdownWG() override;
  void AddSharedFile(const std::shared_ptr<ShareInfo>& share) override;
  void RegisterFile(const std::shared_ptr<ShareInfo>& share) override;
  void DropSharedFile(const std::string& shareId) override;
  std::shared_ptr<ShareInfo> GetSharedFile(const std::string& shareId) const override;
  std::vector<std::shared_ptr<ShareInfo>> GetAllSharedFiles() const override;
  std::vector<std::string> SignAnnounceURLs(std::vector<std::string> urls) const override;
  void Exit(int code) override;

 private:
  BaseApp& app_;  // owns this object
};

// The application as the local API reaches it.
class AppApiHooks : public localapi::ApiApp {
 public:
  explicit AppApiHooks(BaseApp& app) : app_(app) {}
  bool NoAuth() const override;
  std::string EnvName() const override;
  std::string PeerId() const override;
  utils::Entry Logger() const override;
  std::vector<std::shared_ptr<ShareInfo>> GetAllSharedFiles() const override;
  std::shared_ptr<ShareInfo> GetShareByInfoHash(const std::string& infoHash) const override;
  void Exit(int code) override;

 private:
  BaseApp& app_;  // owns this object
};

// The service client as the engine's source of TURN servers.
class EngineTurnProvider : public torrentclient::TurnConfigProvider {
 public:
  explicit EngineTurnProvider(ServerRequestsInterface& server) : server_(server) {}
  Result<std::vector<torrentclient::TurnServerInfo>> GetTurnConfigs() override;

 private:
  ServerRequestsInterface& server_;  // owned by the application, which outlives the engine
};

// The application as peer discovery's host (service client, peer id,
// engine port, relay address, APP_NAME); `app` must outlive it.
std::unique_ptr<DiscoveryHost> NewAppDiscoveryHost(BaseApp& app);
// The application's relay client as a tunnel factory, or null when the
// relay client in use opens no tunnels.
ForwardTunnelFactory* RelayTunnelsOf(BaseApp& app);

}  // namespace brindlemo::client
