#pragma once
// ClientApp: the desktop application built on BaseApp: its download and data
// folders and the manager start-up (Init). What other subsystems see of the
// application as SubAppInterface.
//
// Made once per process by CreateApp; Init runs on the command-line driver's
// task. The policy switches are safe from any thread.

#include <memory>
#include <optional>
#include <string>

#include "client/app/app.h"
#include "client/app/manager_protocol.h"
#include "client/share/share_creation.h"
#include "client/store/storage_layout.h"

namespace brindlemo::client {

class ShareHost;
class CloudUploader;
class CloudDownloader;
class DiscoveryHost;
class PeerDiscovery;
class FileWatchers;
class TransferCleaner;
namespace localapi {
class LocalApiRoutes;
class RoutesHost;
}  // namespace localapi

class ClientApp : public BaseApp, public SubAppInterface {
 public:
  ClientApp();
  ~ClientApp() override;

  std::string DownloadDir;
  std::string AppDataDir;

  // Manager start-up: data folder, database, BaseInit, restart of recorded
  // shares. Fatal (exit 1) when the data folder, database, engine or
  // torrents folder cannot be made.
  void Init();
  // Creates the data folder (mode 0700) with its parents.
  void EnsureFoldersExist();

  // Shares a file or folder in this process.
  Result<SharedPath> shareFile(const std::string& path, const std::string& cloudUploadToken, bool encrypt,
                               const ProgressReporter& progress);
  // Starts the download of a share link in this process.
  Status DownloadFromUrl(const std::string& link);
  // Fetches a share's record from the service through a service client
  // bound to this application (the thin client's download).
  Result<std::shared_ptr<ShareInfo>> getShareInfo(const std::string& link);

  bool CloudHTTPDownload() const override;
  bool CloudHTTPUpload() const;
  bool EnableFileWatcher() const override { return true; }
  bool EncryptedShareRequiresKey() const override { return true; }
  std::string GetDownloadDir() const override { return DownloadDir; }
  Result<torrentclient::StorageChoice> GetStorageForDownloading(const std::string& folder) override;
  std::shared_ptr<torrentclient::PieceCompletionStore> PieceCompletionStore() override;
  Status closePieceCompletion() override;

  // Where shares keep their data and metadata; made by Init (it needs the
  // environment).
  std::unique_ptr<StorageLayout> storageLayout;
  // Binds shares to torrents, creates and starts shares. needs: the engine,
  // service client, database and storage layout; made by Init after BaseInit.
  std::unique_ptr<ShareHost> shareHost;
  // The cloud HTTP push and pull of the shares. needs: ServerRequests,
  // shareHost (at call time); made by Init just before shareHost.
  std::unique_ptr<CloudUploader> cloudUploader;
  std::unique_ptr<CloudDownloader> cloudDownloader;
  // Per-share peer discovery, file watchers and the cancelled shares'
  // cleanup. needs: the engine, service client, relay client and storage
  // layout; made by Init before shareHost.
  std::unique_ptr<DiscoveryHost> discoveryHost;
  std::unique_ptr<PeerDiscovery> peerDiscovery;
  std::unique_ptr<FileWatchers> fileWatchers;
  std::unique_ptr<TransferCleaner> transferCleaner;
  // The local API's share routes over this application. needs: shareHost,
  // BrowserInteraction.
  std::unique_ptr<localapi::RoutesHost> routesHost;
  std::unique_ptr<localapi::LocalApiRoutes> localApiRoutes;
};

std::unique_ptr<ClientApp> CreateApp(std::optional<utils::Environment> env);

}  // namespace brindlemo::client
