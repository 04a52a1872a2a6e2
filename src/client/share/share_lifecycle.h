#pragma once
// The seams through which a share reaches the rest of the manager: the
// database row store, the service, and the application (graceful-shutdown
// wait group, metainfo file, file watcher switch, persisted progress, and the
// per-share tasks whose work lives in other files). Each is shaped to what
// the share calls and nothing more; the application wires real
// implementations, tests wire fakes.
//
// The share's own lifecycle operations (Start, Stop, the notifications, the
// bytes-left tracker, the refreshes) are members of ShareInfo
// (share_info.h) and live in share_lifecycle.cpp.
//
// Every seam must be safe from any thread: share tasks call them from their
// own threads. The objects behind the pointers in ShareEnv are owned by the
// application, which outlives every share it made.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/service/server_requests_interface.h"
#include "client/store/db_handler_interface.h"
#include "messages/service_info.h"
#include "messages/service_peers.h"
#include "messages/service_share.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/log.h"
#include "utils/result.h"
#include "utils/sync.h"

namespace brindlemo::torrentclient {
class Torrent;
}

namespace brindlemo::client {

class ShareInfo;

// The database as a share needs it: write its row. The application adapts
// its DBHandlerInterface (see DBShareStore in share_db_model.h).
class ShareStore {
 public:
  virtual ~ShareStore() = default;
  // Writes the row and gives its id (the share keeps it as its DBID).
  virtual Result<uint64_t> SaveShare(const DBShare& row) = 0;
};

// The service as a share needs it. The application adapts its service
// client (ServerShareService below).
class ShareService {
 public:
  virtual ~ShareService() = default;
  // The service's description of the share (lookup without an upload token).
  virtual Result<messages::ShareInfoResponse> GetShareInfo(const std::string& shareUrl) = 0;
  // The service's statistics of the share, with FetchTime set.
  virtual Result<messages::TorrentInfoResponse> GetTorrentInfo(const std::string& shareUrl,
                                                              const std::string& infoHash) = 0;
  // The tracker's peer list, with FetchTime set; none on any failure.
  virtual std::optional<messages::PeersInfoResponse> GetPeersInfo(const std::string& infoHash,
                                                                  const std::string& peerId) = 0;
  // Reports a completed download ("download_completed"). Failures are the
  // service client's to log.
  virtual void DownloadFinished(const std::string& infoHash) = 0;
};

// A ShareService over the application's service client, which outlives it.
class ServerShareService : public ShareService {
 public:
  explicit ServerShareService(ServerRequestsInterface& server) : server_(server) {}
  Result<messages::ShareInfoResponse> GetShareInfo(const std::string& shareUrl) override;
  Result<messages::TorrentInfoResponse> GetTorrentInfo(const std::string& shareUrl,
                                                      const std::string& infoHash) override;
  std::optional<messages::PeersInfoResponse> GetPeersInfo(const std::string& infoHash,
                                                          const std::string& peerId) override;
  void DownloadFinished(const std::string& infoHash) override;

 private:
  ServerRequestsInterface& server_;
};

// What publishing a new share reads from and writes into the record.
class PublishableShareInfo : public PublishableShare {
 public:
  explicit PublishableShareInfo(std::shared_ptr<ShareInfo> share) : share_(std::move(share)) {}
  messages::NewShareRequest NewShareFields() const override;
  void setPublishedIdentity(const std::string& shareUrl, const std::string& uploaderToken) override;
  void SetHTTPUploadEndpoint(const std::string& endpoint) override;

 private:
  std::shared_ptr<ShareInfo> share_;
};

// The application as a share needs it. The task hooks start work that other
// files own; each runs on the caller's task and must return promptly (start
// its own task when it loops). Defaults do nothing, so a host only wires what
// it has.
class ShareApp {
 public:
  virtual ~ShareApp() = default;
  // Held by each share's bytes-left tracker while a save is pending.
  virtual WaitGroup& GracefulShutdownWG() = 0;
  // Writes the share's metainfo file.
  virtual Status StoreTorrentInfo(ShareInfo& share) { return Ok(); }
  virtual bool EnableFileWatcher() { return false; }
  // This client's peer id (for the tracker's peer list).
  virtual std::string PeerId() { return ""; }
  // Progress from an earlier run, for a download without a torrent yet.
  virtual std::optional<double> PersistedProgressPercentage(ShareInfo& share) { return std::nullopt; }

  // Binds the torrent from metainfo at hand (runs on the starting task).
  virtual void LoadTorrentInfo(const std::shared_ptr<ShareInfo>& share) {}
  virtual void ResumeCloudHTTPUpload(const std::shared_ptr<ShareInfo>& share) {}
  virtual void StartMagnetPollingLoop(const std::shared_ptr<ShareInfo>& share) {}
  // `ctx` is cancelled when the share stops.
  virtual void StartFileWatcher(const std::shared_ptr<ShareInfo>& share, std::shared_ptr<Context> ctx) {}
  // Fetches the content once the torrent has its info (content starter).
  virtual void DownloadContents(const std::shared_ptr<ShareInfo>& share,
                                const std::shared_ptr<torrentclient::Torrent>& torrent) {}
};

// Everything a share is bound to when it is made. Null seams are skipped
// (a record decoded only to be read needs none).
struct ShareEnv {
  utils::Entry Log = utils::Log();
  Clock* clock = &Clock::Real();
  ShareStore* store = nullptr;
  ShareService* service = nullptr;
  ShareApp* app = nullptr;
};

}  // namespace brindlemo::client
