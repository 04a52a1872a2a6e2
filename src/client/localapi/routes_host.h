#pragma once
// What the local API's routes need from the application, and nothing more:
// share creation in its two halves, the service's share look-up, the share
// registry, cancelling a share, the download folder, the file watcher's
// flags and the desktop opener. The application object implements it (a
// thin adapter over its share host and registry); tests use a fake.
//
// Every operation may be called from any request task concurrently; the
// implementation guards its own data.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/share/share_info.h"
#include "messages/local_api.h"
#include "utils/environment.h"
#include "utils/files.h"
#include "utils/result.h"

namespace brindlemo::client::localapi {

// Receives each progress record of a share's preparation.
using RouteProgressFunc = std::function<void(const messages::PrepareProgress&)>;

// A share already published to the service whose torrent is not built yet.
class PendingTransfer {
 public:
  virtual ~PendingTransfer() = default;
  virtual std::shared_ptr<ShareInfo> Share() const = 0;
  // Builds and seeds the torrent and registers the share; reports its
  // phases through the progress function given to StartShare.
  virtual Status Finish() = 0;
};

// The file watcher's view of a share (all false while no watcher runs).
struct FileWatchFlags {
  bool HasModification = false;
  bool IsMissing = false;
  bool IsModified = false;
};

class RoutesHost {
 public:
  virtual ~RoutesHost() = default;

  // The selected environment's name and this manager's peer id.
  virtual std::string EnvName() const = 0;
  virtual std::string PeerId() const = 0;

  // The first half of share creation: the share exists on the service.
  virtual Result<std::unique_ptr<PendingTransfer>> StartShare(const std::string& path,
                                                              const std::string& cloudUploadToken, bool encrypt,
                                                              RouteProgressFunc progress) = 0;
  // Both halves: the share is seeded and registered when this returns.
  virtual Result<std::shared_ptr<ShareInfo>> ShareFile(const std::string& path, const std::string& cloudUploadToken,
                                                       bool encrypt, RouteProgressFunc progress) = 0;

  // A new stopped record from the service's description of a share (share
  // id or full share link; no upload token). The service's refusal of an
  // old client comes back as the error.
  virtual Result<std::shared_ptr<ShareInfo>> FetchShareFromServer(const std::string& shareUrl) = 0;

  // The share registry.
  virtual std::shared_ptr<ShareInfo> GetSharedFile(const std::string& shareUrl) const = 0;
  virtual std::vector<std::shared_ptr<ShareInfo>> GetAllSharedFiles() const = 0;
  virtual std::shared_ptr<ShareInfo> GetShareByInfoHash(const std::string& infoHash) const = 0;
  // Enters the record into the registry, starts and saves it.
  virtual Status RegisterFile(const std::shared_ptr<ShareInfo>& share) = 0;
  // Stops the share, removes it from the registry and cleans up its data.
  virtual Status CancelShare(const std::string& shareUrl) = 0;

  virtual std::string GetDownloadDir() const = 0;
  virtual std::string HomeDir() const { return utils::HomeDir(); }
  virtual FileWatchFlags FileWatch(const ShareInfo&) const { return {}; }
  // Starts the desktop's default application for the path (one argument,
  // no shell) without waiting.
  virtual Status OpenInDefaultApp(const std::string& path) { return utils::OpenFileInDefaultApp(path); }
};

}  // namespace brindlemo::client::localapi
