/*
 * Assembles the desktop application and takes it apart again. The constructor settles the folders;
 * Init then builds storage, database, cloud transfer and share host in dependency order, installs
 * the share routes on the local API and restarts the recorded shares. Requests from the routes
 * arrive through AppRoutesHost, while shareFile and DownloadFromUrl serve callers in the same
 * process; both ways end at the one shareHost. The destructor ends the routes first, then the
 * shares, then the cloud objects and the host.
 */
#include "client/app/client_app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "client/app/room_hooks.h"
#include "client/app/room_wiring.h"
#include "client/cloud/cloud_download.h"
#include "client/cloud/cloud_upload.h"
#include "client/localapi/browser_interaction.h"
#include "client/localapi/routes_host.h"
#include "client/localapi/routes_local_api.h"
#include "client/share/download_start.h"
#include "client/share/file_watcher.h"
#include "client/share/peer_discovery.h"
#include "client/share/share_creation.h"
#include "client/share/share_info.h"
#include "client/share/torrent_loading.h"
#include "client/share/transfer_cleanup.h"
#include "cryptostorage/spill_file.h"
#include "utils/fail.h"

namespace brindlemo::client {

namespace {

// A variable set to the empty string counts the same as one that is not set.
bool NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// A published share whose torrent is still to be built, as the routes see it.
class PendingTransferOf : public localapi::PendingTransfer {
 public:
  explicit PendingTransferOf(std::unique_ptr<PendingShare> pending) : pending_(std::move(pending)) {}
  std::shared_ptr<ShareInfo> Share() const override { return pending_->Share(); }
  Status Finish() override { return pending_->Finish(); }

 private:
  std::unique_ptr<PendingShare> pending_;
};

// What the local API's share routes reach of the application.
class AppRoutesHost : public localapi::RoutesHost {
 public:
  // Keeps a reference and reads the application's members at call time. The application owns this
  // object through routesHost, so the reference outlives it.
  explicit AppRoutesHost(ClientApp& app) : app_(app) {}
  std::string EnvName() const override { return app_.Env ? app_.Env->Name : ""; }
  std::string PeerId() const override { return app_.PeerId; }
  Result<std::unique_ptr<localapi::PendingTransfer>> StartShare(const std::string& path, const std::string& token,
                                                                bool encrypt,
                                                                localapi::RouteProgressFunc progress) override {
    // The namespace prefix selects the free function; the bare name would find this method
    // instead.
    auto pending = client::StartShare(*app_.shareHost, path, token, encrypt, {std::move(progress)});
    if (!pending.ok()) return pending.error();
    // The wrapper takes ownership of the pending share, so Finish can run later, after this call
    // has returned.
    return std::unique_ptr<localapi::PendingTransfer>(std::make_unique<PendingTransferOf>(std::move(*pending)));
  }
  Result<std::shared_ptr<ShareInfo>> ShareFile(const std::string& path, const std::string& token, bool encrypt,
                                               localapi::RouteProgressFunc progress) override {
    return client::ShareFile(*app_.shareHost, path, token, encrypt, {std::move(progress)});
  }
  Result<std::shared_ptr<ShareInfo>> FetchShareFromServer(const std::string& shareUrl) override {
    auto response = app_.ServerRequests->GetShareInfo(shareUrl);
    if (!response.ok()) return response.error();
    return NewShareInfoFromResponse(*response, app_.shareHost->NewShareEnv());
  }
  std::shared_ptr<ShareInfo> GetSharedFile(const std::string& shareUrl) const override {
    return app_.GetSharedFile(shareUrl);
  }
  std::vector<std::shared_ptr<ShareInfo>> GetAllSharedFiles() const override { return app_.GetAllSharedFiles(); }
  std::shared_ptr<ShareInfo> GetShareByInfoHash(const std::string& infoHash) const override {
    return app_.GetShareByInfoHash(infoHash);
  }
  Status RegisterFile(const std::shared_ptr<ShareInfo>& share) override {
    app_.RegisterFile(share);
    return Ok();
  }
  // Stops the share, forgets it, cleans up the data the manager made for
  // it and deletes its rows.
  Status CancelShare(const std::string& shareUrl) override {
    // Init makes the cleaner, which is dereferenced below, so a cancel before Init ends here with
    // an error.
    if (!app_.transferCleaner) return Error("the manager is not started");
    return client::CancelShare(shareUrl, CancelShareDepsFor(app_), *app_.transferCleaner);
  }
  std::string GetDownloadDir() const override { return app_.GetDownloadDir(); }
  localapi::FileWatchFlags FileWatch(const ShareInfo& share) const override {
    return {HasModification(share), IsMissing(share), IsModified(share)};
  }

 private:
  ClientApp& app_;
};

}  // namespace

ClientApp::ClientApp() {
  if (const char* dd = std::getenv("DOWNLOAD_DIR")) {
    DownloadDir = dd;
  } else {
    DownloadDir = utils::DefaultDownloadDir();
  }
  AppDataDir = utils::AppDataDir();
  // Set in the constructor so that it is in place before Init calls BaseInit; through it this
  // class is seen as SubAppInterface.
  SubApp = this;
}

std::unique_ptr<ClientApp> CreateApp(std::optional<utils::Environment> env) {
  auto app = std::make_unique<ClientApp>();
  app->Env = std::move(env);
  return app;
}

void ClientApp::EnsureFoldersExist() {
  utils::FailOnError(MkdirAll(AppDataDir, 0700), "Could not create app data dir");
}

// The order matters. The data folder must exist before the database is opened in it, and
// BrowserInteraction is dereferenced without a check, so BaseInit has to come before the routes
// are made. RestartShares stays last, when the share host and its helpers are complete.
void ClientApp::Init() {
  EnsureFoldersExist();
  storageLayout = std::make_unique<StorageLayout>(AppDataDir, Env ? Env->Name : std::string(), Log);
  DBHandler = subsystems.MakeDatabase(*this, AppDataDir + "/" + (Env ? Env->DbName : std::string()));
  BaseInit();
  discoveryHost = NewAppDiscoveryHost(*this);
  peerDiscovery = std::make_unique<PeerDiscovery>(*discoveryHost, Log);
  fileWatchers = std::make_unique<FileWatchers>(Log);
  transferCleaner = std::make_unique<TransferCleaner>(TransferCleanupDepsFor(*this));
  cloudUploader = std::make_unique<CloudUploader>(CloudUploadConfigFor(*this));
  cloudDownloader = std::make_unique<CloudDownloader>(CloudDownloadConfigFor(*this));
  auto hostDeps = ShareHostDepsFor(*this);
  // The uploader needs the share host and the host needs the uploader. The lambda breaks that
  // circle by looking up cloudUploader only when it runs; the download callback below does the
  // same.
  hostDeps.ResumeCloudHTTPUpload = [this](const std::shared_ptr<ShareInfo>& share) {
    cloudUploader->ResumeCloudHTTPUpload(share);
  };
  hostDeps.CloudHTTPDownload = [this](const std::shared_ptr<ShareInfo>& share,
                                      const std::shared_ptr<torrentclient::Torrent>& torrent) {
    cloudDownloader->cloudHTTPDownload(share, torrent);
  };
  shareHost = std::make_unique<ShareHost>(std::move(hostDeps));
  routesHost = std::make_unique<AppRoutesHost>(*this);
  localApiRoutes = std::make_unique<localapi::LocalApiRoutes>(
      *routesHost, BrowserInteraction->prepareProgress, BrowserInteraction->registerFileMu,
      BrowserInteraction->Log);
  localApiRoutes->Install(*BrowserInteraction);
  // The lambda calls through shareHost, so it is installed after the host is made and before
  // RestartShares.
  subsystems.LoadRecordedShares = [this](BaseApp&) { return shareHost->LoadRecordedShares(); };
  // Pieces a crashed run held for piece 0; the restarted shares fetch them again.
  if (int stale = cryptostorage::RemoveStaleSpillFiles(); stale > 0) {
    Log.Infof("Removed {} spill files left by an earlier run", stale);
  }
  RestartShares();
}

ClientApp::~ClientApp() {
  // The routes and the host run tasks over the application; they end first.
  if (BrowserInteraction) BrowserInteraction->Close();
  // The routes were built on *routesHost, so they are destroyed while it still exists.
  localApiRoutes.reset();
  // Each share is stopped and joined while the cloud objects and the host, which its callbacks
  // lead to, are still there.
  for (const auto& share : GetAllSharedFiles()) {
    share->Stop();
    share->JoinTasks();
  }
  // The cloud tasks use the host's storage; they end before it goes.
  cloudUploader.reset();
  cloudDownloader.reset();
  // The remaining members go after this body in reverse order of declaration: peerDiscovery before
  // the discoveryHost it was built on, and storageLayout after both.
  shareHost.reset();
}

Result<SharedPath> ClientApp::shareFile(const std::string& path, const std::string& cloudUploadToken, bool encrypt,
                                        const ProgressReporter& progress) {
  if (!shareHost) return Error("the manager is not started");
  return ShareFileForCommandLine(*shareHost, path, cloudUploadToken, encrypt, progress);
}

Status ClientApp::DownloadFromUrl(const std::string& link) {
  if (!shareHost) return Error("the manager is not started");
  // The returned share is dropped here; the caller learns only whether the call succeeded.
  auto share = client::DownloadFromUrl(*shareHost, link);
  if (!share.ok()) return share.error();
  return Ok();
}

Result<std::shared_ptr<ShareInfo>> ClientApp::getShareInfo(const std::string& link) {
  // Makes a service client for this one call and gives the share an environment with only the log
  // filled in, so nothing here depends on shareHost, unlike FetchShareFromServer.
  auto server = subsystems.MakeServerRequests(*this);
  auto response = server->getShareInfo(link, "");
  if (!response.ok()) return response.error();
  ShareEnv env;
  env.Log = Log;
  return NewShareInfoFromResponse(*response, env);
}

Result<torrentclient::StorageChoice> ClientApp::GetStorageForDownloading(const std::string& folder) {
  if (!storageLayout) return Error("storage layout not made yet");
  return storageLayout->GetStorageForDownloading(folder);
}

// Returns null both before Init and when the store cannot be opened; only the second case is
// logged, so callers must be ready for null.
std::shared_ptr<torrentclient::PieceCompletionStore> ClientApp::PieceCompletionStore() {
  if (!storageLayout) return nullptr;
  auto store = storageLayout->PieceCompletion();
  if (!store.ok()) {
    Log.WithError(store.error()).Warn("Could not open the piece completion store");
    return nullptr;
  }
  return *store;
}

Status ClientApp::closePieceCompletion() {
  // With no layout there is nothing to close, which counts as success.
  return storageLayout ? storageLayout->closePieceCompletion() : Ok();
}

// The variable turns the feature off, so the test is negated. Only emptiness counts: the values
// "1" and "0" both disable downloads. The environment is read again on each call.
bool ClientApp::CloudHTTPDownload() const { return !NonEmptyEnv("BRINDLEMO_DISABLE_HTTP_DOWNLOAD"); }
bool ClientApp::CloudHTTPUpload() const { return !NonEmptyEnv("BRINDLEMO_DISABLE_HTTP_UPLOAD"); }

}  // namespace brindlemo::client
