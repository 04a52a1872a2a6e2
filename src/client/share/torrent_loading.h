#pragma once
// ShareHost: the manager as a share record reaches it. It binds shares to
// their engine torrents (from metainfo at hand, or by polling the service
// for the magnet link every 5 seconds), chooses each share's storage (plain
// files, or the encrypted storage rebuilt from the key fragment and the
// parameters the record kept), fetches content once a torrent has its info
// (piece 0 first for an encrypted share), turns the database's rows into
// registered shares at start-up, and bridges share records into the
// application's share registry.
//
// Made once by the application after its engine, service client, database
// and storage layout exist; it must outlive every share it made (its tasks
// end when their share stops or when the host is destroyed). Every operation
// is safe from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/service/server_requests_interface.h"
#include "client/share/share_db_model.h"
#include "client/share/share_info.h"
#include "client/share/share_lifecycle.h"
#include "torrentclient/engine.h"
#include "torrentclient/plain_seed.h"
#include "utils/log.h"
#include "utils/result.h"
#include "utils/sync.h"

namespace brindlemo::client {

class ShareHostApp;
class StorageLayout;

// The parts of a magnet link the program uses. `Sources` ("xs" then "as")
// are kept as data: the engine has no use for them.
struct MagnetParts {
  std::string InfoHash;  // 40 lower-case hex digits
  std::string DisplayName;
  std::vector<std::string> Trackers;
  std::vector<std::string> WebSeeds;
  std::vector<std::string> Sources;
  std::vector<std::string> PeerAddresses;
};
Result<MagnetParts> ParseMagnetLink(const std::string& link);

// The bencoded info dictionary and announce-list tiers of a metainfo file.
struct ParsedMetaInfo {
  std::string InfoBytes;
  std::vector<std::vector<std::string>> AnnounceList;
};
Result<ParsedMetaInfo> ParseMetaInfo(std::string_view bencoded);

// Standard base64 with padding.
std::string Base64Std(std::string_view raw);
Result<std::string> FromBase64Std(std::string_view text);

struct ShareHostDeps {
  utils::Entry Log = utils::Log();
  // The service's base URL (share links are this, "/", the share id).
  std::string ServerUrl;
  // Registry, graceful-shutdown wait group and exit code; null: the host
  // keeps its shares to itself.
  ShareHostApp* App = nullptr;
  // The engine client, started on first use; null when it cannot start.
  std::function<torrentclient::Client*()> Engine;
  ServerRequestsInterface* Server = nullptr;
  DBHandlerInterface* DB = nullptr;
  StorageLayout* Layout = nullptr;
  std::function<std::string()> DownloadDir;
  // The service's tracker base URLs, in its order.
  std::function<std::vector<std::string>()> TrackerUrls;
  std::function<std::string()> PeerId;
  bool EncryptedShareRequiresKey = true;
  bool FileWatcher = false;
  // Starts a share's peer discovery once it has its torrent (local address
  // publishing, relayed tunnels, tracker peers). Must return promptly.
  std::function<void(const std::shared_ptr<ShareInfo>&)> StartPeerDiscovery;
  // Starts a share's file watcher (with FileWatcher set); `ctx` ends with
  // the share.
  std::function<void(const std::shared_ptr<ShareInfo>&, std::shared_ptr<Context>)> StartFileWatcher;
  // A download's progress from an earlier run while it has no torrent.
  std::function<std::optional<double>(ShareInfo&)> PersistedProgress;
  // The cloud HTTP pull of a download; returns once it ended or does not
  // apply. None: there is no cloud copy to pull.
  std::function<void(const std::shared_ptr<ShareInfo>&, const std::shared_ptr<torrentclient::Torrent>&)>
      CloudHTTPDownload;
  // Starts the cloud HTTP push of a share that has an upload endpoint; must
  // return promptly. None: shares are never pushed over HTTP.
  std::function<void(const std::shared_ptr<ShareInfo>&)> ResumeCloudHTTPUpload;
  std::chrono::milliseconds MagnetPollPeriod{5000};
};

class ShareHost : public ShareApp, public torrentclient::TorrentClientOwner {
 public:
  explicit ShareHost(ShareHostDeps deps);
  ~ShareHost() override;
  ShareHost(const ShareHost&) = delete;
  ShareHost& operator=(const ShareHost&) = delete;

  const ShareHostDeps& Deps() const { return deps_; }
  utils::Entry Logger() const { return deps_.Log; }

  // A new stopped record bound to this host (database, service, host).
  std::shared_ptr<ShareInfo> NewShare();
  ShareEnv NewShareEnv();

  // ---- The application's registry ----
  void AddSharedFile(const std::shared_ptr<ShareInfo>& share);
  void RegisterFile(const std::shared_ptr<ShareInfo>& share);
  // The registry still holds this very record under its share id.
  bool IsRegistered(const std::shared_ptr<ShareInfo>& share) const;
  void DropSharedFile(const std::string& shareId);
  std::shared_ptr<ShareInfo> GetShare(const std::string& shareId) const;
  // Another registered share than `except` is bound to this info hash.
  bool OtherShareHolds(const std::string& infoHash, const ShareInfo* except) const;

  // Records of the database's rows, bound to this host, ready to be
  // registered again.
  std::vector<std::shared_ptr<ShareInfo>> LoadRecordedShares();
  // Registers and starts every share recorded in the database.
  void RestartShares();

  // ---- Storage ----
  // `infoBytes`, when known, gives an encrypted storage the piece hashes
  // it checks regenerated pieces against (a seed cannot serve without them).
  Result<torrentclient::StorageChoice> StorageForShare(const std::shared_ptr<ShareInfo>& share,
                                                       const std::string& folder, bool seeding,
                                                       std::string_view infoBytes = {});

  // ---- Binding torrents ----
  Result<std::shared_ptr<torrentclient::Torrent>> createTorrentFromMagnet(const std::shared_ptr<ShareInfo>& share,
                                                                          const std::string& magnet,
                                                                          const std::string& filePath);
  void SetMetaDataField(ShareInfo& share, torrentclient::Torrent& torrent);
  void downloadContents(const std::shared_ptr<ShareInfo>& share,
                        const std::shared_ptr<torrentclient::Torrent>& torrent);
  // Waits until `piece` is complete or `enough` holds; false when the
  // torrent closed or the share host stops first.
  bool waitForPiece(torrentclient::Torrent& torrent, torrentclient::PieceStateSubscription& sub, int piece,
                    const std::function<bool()>& enough);
  // After the share's data was checked against its torrent: records the
  // source's current modification time as the share's LastModified and
  // saves the share, so a restart does not check finished data again.
  void NoteDataChecked(const std::shared_ptr<ShareInfo>& share);
  // The sources ("xs" and "as") of the magnet link a torrent was added from.
  std::vector<std::string> MagnetSources(const std::string& infoHash) const;

  // Waits up to `timeout` for the completion report of this info hash to
  // have been sent; true when it was.
  bool WaitCompletionReported(const std::string& infoHash, std::chrono::milliseconds timeout);

  // Runs `body` on a task of the host's own; joined when the host is
  // destroyed. `body` must end once the host's stop fires.
  void Go(std::function<void()> body);
  Notification& Stopping() { return stop_; }

  // ---- ShareApp ----
  WaitGroup& GracefulShutdownWG() override;
  Status StoreTorrentInfo(ShareInfo& share) override;
  bool EnableFileWatcher() override { return deps_.FileWatcher; }
  void StartFileWatcher(const std::shared_ptr<ShareInfo>& share, std::shared_ptr<Context> ctx) override {
    if (deps_.StartFileWatcher) deps_.StartFileWatcher(share, std::move(ctx));
  }
  std::optional<double> PersistedProgressPercentage(ShareInfo& share) override {
    return deps_.PersistedProgress ? deps_.PersistedProgress(share) : std::nullopt;
  }
  std::string PeerId() override;
  void LoadTorrentInfo(const std::shared_ptr<ShareInfo>& share) override;
  void StartMagnetPollingLoop(const std::shared_ptr<ShareInfo>& share) override;
  void ResumeCloudHTTPUpload(const std::shared_ptr<ShareInfo>& share) override {
    if (deps_.ResumeCloudHTTPUpload) deps_.ResumeCloudHTTPUpload(share);
  }
  void DownloadContents(const std::shared_ptr<ShareInfo>& share,
                        const std::shared_ptr<torrentclient::Torrent>& torrent) override {
    downloadContents(share, torrent);
  }

  // ---- TorrentClientOwner (plain seeding) ----
  utils::Entry GetLogger() override { return deps_.Log; }
  Result<torrentclient::StorageChoice> GetStorageForSeed(const std::string& folder) override;
  torrentclient::Client& GetTorrentClient() override;
  std::vector<std::string> GetTrackerUrls() override;

  // The engine, started when needed; null when it cannot start.
  torrentclient::Client* Engine();

 private:
  // The service seam of the host's shares: counts completion reports so a
  // command-line download can wait for its own.
  class ReportingService : public ServerShareService {
   public:
    ReportingService(ServerRequestsInterface& server, ShareHost& host) : ServerShareService(server), host_(host) {}
    void DownloadFinished(const std::string& infoHash) override;

   private:
    ShareHost& host_;
  };
  void magnetLoop(const std::shared_ptr<ShareInfo>& share, const std::shared_ptr<Notification>& stop);
  void startDiscovery(const std::shared_ptr<ShareInfo>& share);
  Result<std::shared_ptr<torrentclient::StorageClient>> cryptoStorageForShare(
      const std::shared_ptr<ShareInfo>& share, const std::string& folder, std::string_view infoBytes);

  ShareHostDeps deps_;
  std::unique_ptr<DBShareStore> store_;
  std::unique_ptr<ReportingService> service_;
  WaitGroup ownWG_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::vector<std::string>> sources_;
  std::set<std::string> reported_;
  // Fired and replaced after each completion report.
  std::shared_ptr<Notification> reportedSignal_ = std::make_shared<Notification>();

  Notification stop_;
  std::mutex tasksMu_;
  // Guarded by tasksMu_.
  std::vector<std::thread> tasks_;
};

}  // namespace brindlemo::client
