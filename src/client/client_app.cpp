#include "client/client_app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace brindlemo::client {

namespace {

Status MkdirAll(const std::string& path, mode_t mode) {
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    const std::string partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return Error::FromErrno("mkdir " + partial, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + path + ": not a directory");
  return Ok();
}

bool NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

ClientApp::ClientApp() {
  const DataPaths paths = GetDataPaths();
  if (const char* dd = std::getenv("DOWNLOAD_DIR")) {
    DownloadDir = dd;
  } else {
    DownloadDir = paths.DownloadDir;
  }
  AppDataDir = paths.DataDir;
  SubApp = this;
}

std::unique_ptr<ClientApp> CreateApp(std::optional<Environment> env) {
  auto app = std::make_unique<ClientApp>();
  app->Env = std::move(env);
  return app;
}

void ClientApp::EnsureFoldersExist() {
  FailOnError(MkdirAll(AppDataDir, 0700), "Could not create app data dir");
}

void ClientApp::Init() {
  EnsureFoldersExist();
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

Result<Json> ClientApp::getShareInfo(const std::string&) {
  return Error("the service client is not available in this build yet");
}

bool ClientApp::CloudHTTPDownload() const { return !NonEmptyEnv("BRINDLEMO_DISABLE_HTTP_DOWNLOAD"); }
bool ClientApp::CloudHTTPUpload() const { return !NonEmptyEnv("BRINDLEMO_DISABLE_HTTP_UPLOAD"); }

}  // namespace brindlemo::client
