/*
 * Fills the dependency structs of the share host, the transfer cleanup, the share cancel and the
 * cloud transfers from the application. Plain fields and raw pointers are copied when a function
 * runs, so the parts behind them must be made before it. Lambdas capture the application by
 * reference and look at its fields on each call, so they also see parts made or replaced later.
 */
#include "client/app/room_wiring.h"

#include "client/app/client_app.h"
#include "client/app/room_hooks.h"
#include "client/share/file_watcher.h"
#include "client/store/storage_layout.h"

namespace brindlemo::client {

ShareHostDeps ShareHostDepsFor(ClientApp& app) {
  ShareHostDeps d;
  d.Log = app.Log;
  d.ServerUrl = app.Env ? app.Env->ServerUrl : "";
  d.App = &app.shareHostHooks;
  // EnsureTorrentClient runs before the pointer is read, so asking for the engine is what brings
  // it up; callers borrow the pointer.
  d.Engine = [&app]() -> torrentclient::Client* {
    app.EnsureTorrentClient();
    return app.TorrentClient.get();
  };
  // These three pointers are fixed here: a part made after this call stays null in the struct.
  d.Server = app.ServerRequests.get();
  d.DB = app.DBHandler.get();
  d.Layout = app.storageLayout.get();
  d.DownloadDir = [&app] { return app.GetDownloadDir(); };
  d.TrackerUrls = [&app] { return app.GetTrackerUrls(); };
  d.PeerId = [&app] { return app.PeerId; };
  d.EncryptedShareRequiresKey = app.EncryptedShareRequiresKey();
  d.FileWatcher = app.EnableFileWatcher() && app.fileWatchers;
  // An optional callback is left empty when its part does not exist at this moment, so the
  // watcher, discovery and cleaner must be made first to be wired.
  if (app.fileWatchers) {
    d.StartFileWatcher = [&app](const std::shared_ptr<ShareInfo>& share, std::shared_ptr<Context> ctx) {
      app.fileWatchers->StartFileWatcher(share, std::move(ctx));
    };
  }
  if (app.peerDiscovery) {
    d.StartPeerDiscovery = [&app](const std::shared_ptr<ShareInfo>& share) {
      app.peerDiscovery->StartAll(share, RelayTunnelsOf(app));
    };
  }
  if (app.transferCleaner) {
    d.PersistedProgress = [&app](ShareInfo& share) { return app.transferCleaner->persistedProgressPercentage(share); };
  }
  return d;
}

TransferCleanupDeps TransferCleanupDepsFor(ClientApp& app) {
  TransferCleanupDeps d;
  d.AppDataDir = app.AppDataDir;
  d.DownloadDir = app.DownloadDir;
  d.Log = app.Log;
  d.GetTorrentMetaInfo = [&app](const std::string& infoHash) -> Result<std::string> {
    if (!app.storageLayout) return Error("storage layout not made yet");
    return app.storageLayout->GetTorrentMetaInfo(infoHash);
  };
  d.PieceCompletion = [&app]() -> Result<std::shared_ptr<torrentclient::PieceCompletionStore>> {
    if (!app.storageLayout) return Error("storage layout not made yet");
    return app.storageLayout->PieceCompletion();
  };
  // Read once, unlike the two callbacks above, which look for the layout on each call; without a
  // layout the folder stays at its default.
  if (app.storageLayout) d.PieceCompletionDir = app.storageLayout->PieceCompletionFolder();
  return d;
}

CancelShareDeps CancelShareDepsFor(ClientApp& app) {
  CancelShareDeps d;
  d.GetSharedFile = [&app](const std::string& url) { return app.GetSharedFile(url); };
  d.GetAllSharedFiles = [&app] { return app.GetAllSharedFiles(); };
  // Out of the registry under its save gate: no later save of the share
  // brings its row back.
  d.DropSharedFile = [&app](const std::string& url) { (void)app.ForgetShare(url, nullptr); };
  d.DB = app.DBHandler.get();
  d.RowEnv.Log = app.Log;
  return d;
}

CloudDownloadConfig CloudDownloadConfigFor(ClientApp& app) {
  CloudDownloadConfig cfg;
  cfg.Enabled = [&app] { return app.CloudHTTPDownload(); };
  cfg.LookupShare = [&app](const std::string& shareUrl) -> Result<messages::ShareInfoResponse> {
    if (!app.ServerRequests) return Error("no service client");
    return app.ServerRequests->getShareInfo(shareUrl, "");
  };
  return cfg;
}

CloudUploadConfig CloudUploadConfigFor(ClientApp& app) {
  // Picks the overload that takes two getters, not this function again. The getters fetch the
  // current pointers on each call.
  return CloudUploadConfigFor([&app] { return app.shareHost.get(); },
                              [&app] { return app.ServerRequests.get(); });
}

}  // namespace brindlemo::client
