/*
 * Connects the local API's routes to the share host by forwarding each RoutesHost call to the
 * application, the share host or a supplied function. A missing App yields empty or null answers,
 * whereas Host is dereferenced unchecked and must be set. InstallLocalApiRoutes builds this
 * adapter, hands it to the route operations and enters them in the server's table.
 */
#include "client/localapi/routes_share_host.h"

#include "client/localapi/browser_interaction.h"
#include "client/share/share_creation.h"
#include "client/share/torrent_loading.h"

namespace brindlemo::client::localapi {

namespace {

// Owns the half-built share between StartShare and Finish, so a caller can use Share() first and
// finish later. The pointer must not be null, since both methods dereference it.
class PendingShareTransfer : public PendingTransfer {
 public:
  explicit PendingShareTransfer(std::unique_ptr<PendingShare> pending) : pending_(std::move(pending)) {}
  std::shared_ptr<ShareInfo> Share() const override { return pending_->Share(); }
  Status Finish() override { return pending_->Finish(); }

 private:
  std::unique_ptr<PendingShare> pending_;
};

// An unset callback gives an empty list rather than a list holding an empty function, which would
// throw if called.
std::vector<ProgressFunc> Callbacks(RouteProgressFunc progress) {
  std::vector<ProgressFunc> out;
  if (progress) out.push_back(std::move(progress));
  return out;
}

}  // namespace

std::string ShareHostRoutes::EnvName() const {
  return deps_.App ? deps_.App->EnvName() : std::string();
}

std::string ShareHostRoutes::PeerId() const { return deps_.App ? deps_.App->PeerId() : std::string(); }

Result<std::unique_ptr<PendingTransfer>> ShareHostRoutes::StartShare(const std::string& path,
                                                                     const std::string& cloudUploadToken, bool encrypt,
                                                                     RouteProgressFunc progress) {
  auto pending = client::StartShare(*deps_.Host, path, cloudUploadToken, encrypt, Callbacks(std::move(progress)));
  if (!pending.ok()) return pending.error();
  // Converted to the interface pointer first, because the Result holds a PendingTransfer, not the
  // derived type.
  return std::unique_ptr<PendingTransfer>(std::make_unique<PendingShareTransfer>(std::move(*pending)));
}

Result<std::shared_ptr<ShareInfo>> ShareHostRoutes::ShareFile(const std::string& path,
                                                              const std::string& cloudUploadToken, bool encrypt,
                                                              RouteProgressFunc progress) {
  return client::ShareFile(*deps_.Host, path, cloudUploadToken, encrypt, Callbacks(std::move(progress)));
}

// Builds a share record from the service's answer. It does not register the share here; that takes
// a separate RegisterFile call.
Result<std::shared_ptr<ShareInfo>> ShareHostRoutes::FetchShareFromServer(const std::string& shareUrl) {
  auto* server = deps_.Host->Deps().Server;
  if (!server) return Error("no service client");
  auto resp = server->getShareInfo(shareUrl, "");
  if (!resp.ok()) return resp.error();
  return NewShareInfoFromResponse(*resp, deps_.Host->NewShareEnv());
}

std::shared_ptr<ShareInfo> ShareHostRoutes::GetSharedFile(const std::string& shareUrl) const {
  return deps_.Host->GetShare(shareUrl);
}

std::vector<std::shared_ptr<ShareInfo>> ShareHostRoutes::GetAllSharedFiles() const {
  return deps_.App ? deps_.App->GetAllSharedFiles() : std::vector<std::shared_ptr<ShareInfo>>{};
}

std::shared_ptr<ShareInfo> ShareHostRoutes::GetShareByInfoHash(const std::string& infoHash) const {
  return deps_.App ? deps_.App->GetShareByInfoHash(infoHash) : nullptr;
}

// Reports success in every case, as the outcome of the host's registration is not examined.
Status ShareHostRoutes::RegisterFile(const std::shared_ptr<ShareInfo>& share) {
  deps_.Host->RegisterFile(share);
  return Ok();
}

Status ShareHostRoutes::CancelShare(const std::string& shareUrl) {
  if (!deps_.CancelShare) return Error("stopping shares is not available");
  return deps_.CancelShare(shareUrl);
}

std::string ShareHostRoutes::GetDownloadDir() const {
  // The directory comes from a function called on each request, so its current answer is used. An
  // unset function gives an empty string.
  const auto& dir = deps_.Host->Deps().DownloadDir;
  return dir ? dir() : std::string();
}

FileWatchFlags ShareHostRoutes::FileWatch(const ShareInfo& share) const {
  return deps_.FileWatch ? deps_.FileWatch(share) : FileWatchFlags{};
}

InstalledLocalApiRoutes InstallLocalApiRoutes(BrowserInteraction& server, ShareHostRoutesDeps deps) {
  InstalledLocalApiRoutes out;
  // Built before the routes, which keep a reference to it. Being on the heap, it stays at the same
  // address when the result struct is moved. Routes is declared after Host in that struct, so
  // default destruction also removes the routes first.
  out.Host = std::make_unique<ShareHostRoutes>(std::move(deps));
  out.Routes = std::make_unique<LocalApiRoutes>(*out.Host, server.prepareProgress, server.registerFileMu, server.Log);
  out.Routes->Install(server);
  return out;
}

}  // namespace brindlemo::client::localapi
