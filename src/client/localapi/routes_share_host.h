#pragma once
// ShareHostRoutes: the local API routes' view of the application (the
// RoutesHost seam) over the share host: share creation in its two halves,
// the service's share look-up, the share registry in share records, and
// the environment's name and peer id. Cancelling a share and the file
// watcher's flags are handed in as functions, since they live elsewhere.
//
// Made by the application after its share host exists and kept until the
// routes are gone. Safe from any thread.

#include <functional>
#include <memory>
#include <string>

#include "client/localapi/api_app.h"
#include "client/localapi/routes_host.h"
#include "client/localapi/routes_local_api.h"

namespace brindlemo::client {
class ShareHost;
}  // namespace brindlemo::client

namespace brindlemo::client::localapi {

struct ShareHostRoutesDeps {
  ApiApp* App = nullptr;      // environment, peer id, registry
  ShareHost* Host = nullptr;  // share creation, registry, service client
  // Stops the share, takes it out of the registry and cleans up its data.
  // Unset: the error "stopping shares is not available".
  std::function<Status(const std::string& shareUrl)> CancelShare;
  // The file watcher's flags of a share; unset: all false.
  std::function<FileWatchFlags(const ShareInfo&)> FileWatch;
};

class ShareHostRoutes : public RoutesHost {
 public:
  explicit ShareHostRoutes(ShareHostRoutesDeps deps) : deps_(std::move(deps)) {}

  std::string EnvName() const override;
  std::string PeerId() const override;
  Result<std::unique_ptr<PendingTransfer>> StartShare(const std::string& path, const std::string& cloudUploadToken,
                                                      bool encrypt, RouteProgressFunc progress) override;
  Result<std::shared_ptr<ShareInfo>> ShareFile(const std::string& path, const std::string& cloudUploadToken,
                                               bool encrypt, RouteProgressFunc progress) override;
  Result<std::shared_ptr<ShareInfo>> FetchShareFromServer(const std::string& shareUrl) override;
  std::shared_ptr<ShareInfo> GetSharedFile(const std::string& shareUrl) const override;
  std::vector<std::shared_ptr<ShareInfo>> GetAllSharedFiles() const override;
  std::shared_ptr<ShareInfo> GetShareByInfoHash(const std::string& infoHash) const override;
  Status RegisterFile(const std::shared_ptr<ShareInfo>& share) override;
  Status CancelShare(const std::string& shareUrl) override;
  std::string GetDownloadDir() const override;
  FileWatchFlags FileWatch(const ShareInfo& share) const override;

 private:
  ShareHostRoutesDeps deps_;
};

// The routes over a share host, installed in the server: what the
// application keeps from before the server starts until after it closed
// (destroy `Routes` first: it waits for its background tasks).
struct InstalledLocalApiRoutes {
  std::unique_ptr<ShareHostRoutes> Host;
  std::unique_ptr<LocalApiRoutes> Routes;
};

// Builds both and puts every route of LocalApiRoutes into the server's
// table, logging through the server's logger.
InstalledLocalApiRoutes InstallLocalApiRoutes(BrowserInteraction& server, ShareHostRoutesDeps deps);

}  // namespace brindlemo::client::localapi
