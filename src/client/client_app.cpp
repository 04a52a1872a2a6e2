/*
 * Sets up the desktop application on top of BaseApp: its folders, storage layout, database and
 * recorded shares. The constructor picks the folders, CreateApp adds the environment, and Init
 * then builds the parts in order. Methods that need the storage layout check for it, so they can
 * be called before Init.
 */
#include "client/client_app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "client/share_info.h"
#include "utils/fail.h"

namespace brindlemo::client {

namespace {

// An empty variable counts as unset, but any text turns it on, "0" included.
bool NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

ClientApp::ClientApp() {
  if (const char* dd = std::getenv("DOWNLOAD_DIR")) {
    DownloadDir = dd;
  } else {
    DownloadDir = utils::DefaultDownloadDir();
  }
  AppDataDir = utils::AppDataDir();
  // Lets code that knows only BaseApp ask the concrete application, as AppShareHooks does for the
  // file watcher.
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

// The order matters: the folder must exist before the layout and the database use it, both are in
// place for BaseInit, and shares restart last, when the parts they run on are made.
void ClientApp::Init() {
  EnsureFoldersExist();
  storageLayout = std::make_unique<StorageLayout>(AppDataDir, Env ? Env->Name : std::string(), Log);
  DBHandler = subsystems.MakeDatabase(*this, AppDataDir + "/" + (Env ? Env->DbName : std::string()));
  BaseInit();
  RestartShares();
}

Result<SharedPath> ClientApp::shareFile(const std::string&, const std::string&, bool, const ProgressReporter&) {
  return Error("sharing a file is not available in this build yet");
}

Status ClientApp::DownloadFromUrl(const std::string&) {
  return Error("downloading a share is not available in this build yet");
}

Result<std::shared_ptr<ShareInfo>> ClientApp::getShareInfo(const std::string& link) {
  // Makes a service client for this one request instead of using ServerRequests.
  auto server = subsystems.MakeServerRequests(*this);
  auto response = server->getShareInfo(link, "");
  if (!response.ok()) return response.error();
  ShareEnv env;
  // The share gets only a logger in its environment; the other fields keep their defaults.
  env.Log = Log;
  return NewShareInfoFromResponse(*response, env);
}

Result<torrentclient::StorageChoice> ClientApp::GetStorageForDownloading(const std::string& folder) {
  if (!storageLayout) return Error("storage layout not made yet");
  return storageLayout->GetStorageForDownloading(folder);
}

std::shared_ptr<torrentclient::PieceCompletionStore> ClientApp::PieceCompletionStore() {
  if (!storageLayout) return nullptr;
  auto store = storageLayout->PieceCompletion();
  // The interface has no room for an error, so the failure is logged here and the caller sees
  // null.
  if (!store.ok()) {
    Log.WithError(store.error()).Warn("Could not open the piece completion store");
    return nullptr;
  }
  return *store;
}

Status ClientApp::closePieceCompletion() {
  return storageLayout ? storageLayout->closePieceCompletion() : Ok();
}

bool ClientApp::CloudHTTPDownload() const { return !NonEmptyEnv("BRINDLEMO_DISABLE_HTTP_DOWNLOAD"); }
bool ClientApp::CloudHTTPUpload() const { return !NonEmptyEnv("BRINDLEMO_DISABLE_HTTP_UPLOAD"); }

}  // namespace brindlemo::client
