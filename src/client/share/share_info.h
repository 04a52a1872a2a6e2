#pragma once
// ShareInfo: the live record of one share: the metadata the service
// published for it, the engine torrent it is bound to, its one-shot
// notifications and per-share tasks, its cloud-transfer state and its
// transfer statistics, each group of fields under a lock of its own.
//
// Owned by the application's share registry through a shared_ptr (make one
// with ShareInfo::New); the share's own tasks hold a shared_ptr too, so a
// record lives until it is dropped from the registry and its tasks have
// ended (they end when the share stops). Every public operation is safe from
// any thread. None calls out of the record (engine, database, service) while
// holding one of its locks, except Stop, which holds stopMutex across the
// engine's drop of the torrent, and SaveToDb, which holds saveMutex across
// the row write so that saves of one share never interleave.
//
// The operations are grouped by file: the record, its accessors and its JSON
// form in share_info.cpp; the lifecycle, notifications, bytes-left tracker,
// state answers and refreshes in share_lifecycle.cpp; the statistics in
// share_stats.cpp; the database row in share_db_model.cpp.
//
// Lock order where one lock is held while another is taken: saveMutex before
// metaMu; metaMu (read) before trackerParamsMu and dbLeftMu; stopMutex before
// metaMu, torrentMu and the engine's own lock; peerSpeedMutex before
// cloudDialMutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/share/share_lifecycle.h"
#include "client/share/share_meta.h"
#include "client/share/share_stats.h"
#include "utils/clock.h"
#include <nlohmann/json_fwd.hpp>

#include "utils/log.h"
#include "utils/result.h"
#include "utils/sync.h"

namespace brindlemo::messages {
struct PeersInfoResponse;
struct ShareInfoResponse;
struct TorrentInfoResponse;
}  // namespace brindlemo::messages

namespace brindlemo::client {

using TrackerParamsMap = std::map<std::string, std::string>;

// The fields of a share that the record's JSON form carries, plus the other
// metadata kept under the metadata lock. Reached only through ShareInfo,
// which holds it under metaMu.
struct ShareFields {
  std::string MagnetLink;
  std::string InfoHash;
  std::string FileName;
  int64_t FileSize = 0;
  std::string ShareUrl;
  bool IsDirectory = false;
  bool IsEncrypted = false;
  int64_t NumOfFiles = 0;
  int64_t Created = 0;
  std::string UploaderToken;
  int64_t NumberOfDownloads = 0;
  std::string FilePath;
  // The download path this client chose and created for the share (a free
  // name in the download folder); the only payload of a download that its
  // cleanup may delete. Empty for shares recorded before it was kept.
  std::string CreatedPath;
  ShareTime LastRefreshFromServer;
  ShareTime LastModified;
  // Kept only for the JSON form; nothing in this program sets or reads it.
  std::string ForwardServer;
  bool CloudUploadActive = false;
  bool CloudUploadCompleted = false;
  // A secret: the 32-byte data key, URL-safe base64 without padding.
  std::string KeyFragment;
  // Written by storage callbacks on engine threads; standard base64.
  std::string BaseNonce;
  std::string Piece0Slot;
  std::string Manifest;
  std::string CloudState;
  std::vector<std::string> ServerTrackers;
  std::string HTTPDownloadURL;
  std::string HTTPUploadEndpoint;
  std::string MetaInfoBencoded;
  std::shared_ptr<const messages::PeersInfoResponse> LatestPeerInfo;
  std::shared_ptr<const messages::TorrentInfoResponse> LatestTorrentInfo;
};

// Refuses a share's file name that is not one plain path element: empty,
// ".", "..", or anything holding "/", "\" or NUL. The name comes from the
// service or a torrent and becomes part of a local path.
Status ValidateShareFileName(const std::string& name);

// RFC 3339 text of a share time in UTC with as many fractional digits as
// needed; the unset time is "0001-01-01T00:00:00Z".
std::string FormatShareTime(const ShareTime& t);
// Reads RFC 3339 text with any zone offset; "0001-01-01T00:00:00Z" (the zero
// instant in any zone) reads as the unset time.
Result<ShareTime> ParseShareTime(std::string_view text);

class ShareInfo;

// A new stopped record from the service's description of a share that it
// answered with success, bound to `env`; LastRefreshFromServer is now.
std::shared_ptr<ShareInfo> NewShareInfoFromResponse(const messages::ShareInfoResponse& response, ShareEnv env);

class ShareInfo : public std::enable_shared_from_this<ShareInfo> {
 public:
  // A record in its initial state: stopped, empty notification lists, bound
  // to the environment's logger and seams.
  static std::shared_ptr<ShareInfo> New(ShareEnv env);
  ~ShareInfo();
  ShareInfo(const ShareInfo&) = delete;
  ShareInfo& operator=(const ShareInfo&) = delete;

  // ---- The record (share_info.cpp) ----

  ShareMeta Meta() const;
  std::string GetShareUrl() const;
  // The share's text form in log lines: its share id.
  std::string String() const { return GetShareUrl(); }
  std::string GetMagnetLink() const;
  // Stores the link only when the share has none; true when it stored it.
  bool SetMagnetLinkIfEmpty(const std::string& link);
  std::string GetFileName() const;
  std::string GetFilePath() const;
  // Sets FilePath to the download's place in `folder`: the path already
  // there when FilePath lies in that folder, else the first free name among
  // FileName, "name (1).ext", ... (never a file or folder that exists),
  // recorded as CreatedPath. An empty folder gives FileName alone. Refused,
  // changing nothing, when the file name is not one plain path element or
  // no name is free.
  Status SetDownloadDir(const std::string& folder);
  std::string GetUploaderToken() const;
  bool IsUploader() const { return !GetUploaderToken().empty(); }
  bool GetIsEncrypted() const;
  void SetIsEncrypted(bool encrypted);
  std::string GetInfoHash() const;
  void SetInfoHash(const std::string& infoHash);
  std::string GetMetaInfoBencoded() const;
  void SetMetaInfoBencoded(std::string bencoded);
  // Sets ShareUrl and UploaderToken together once the service made the share.
  void setPublishedIdentity(const std::string& shareUrl, const std::string& uploaderToken);
  std::shared_ptr<const messages::PeersInfoResponse> GetLatestPeerInfo() const;
  void SetLatestPeerInfo(std::shared_ptr<const messages::PeersInfoResponse> info);
  ShareTime GetLastModified() const;
  void SetLastModified(ShareTime t);
  std::optional<int64_t> DBLeft() const;
  void SetDBLeft(std::optional<int64_t> left);
  std::shared_ptr<torrentclient::Torrent> GetTorrent() const;

  // The encrypted storage's persisted parameters, written from engine
  // threads by storage callbacks.
  std::string GetKeyFragment() const;
  void SetKeyFragment(const std::string& keyFragment);
  std::string GetBaseNonce() const;
  std::string GetPiece0Slot() const;
  // Both learned from piece 0 together.
  void SetBaseNonceAndSlot(const std::string& baseNonce, const std::string& piece0Slot);
  std::string GetManifest() const;
  void SetManifest(const std::string& manifest);

  std::string GetHTTPUploadEndpoint() const;
  void SetHTTPUploadEndpoint(const std::string& endpoint);
  std::string GetHTTPDownloadURL() const;

  // Reads or changes several metadata fields in one critical section (share
  // creation fills a new record this way). `f` must not call back into the
  // record.
  void ReadFields(const std::function<void(const ShareFields&)>& f) const;
  void EditFields(const std::function<void(ShareFields&)>& f);

  std::optional<TrackerParamsMap> GetTrackerParams() const;

  std::string GetCloudUploadToken() const;
  void SetCloudUploadToken(const std::string& token);
  uint64_t GetDBID() const { return DBID.load(); }
  void SetDBID(uint64_t id) { DBID.store(id); }

  // The share's logger (with the share's fields once it started).
  utils::Entry Log() const;
  const ShareEnv& Env() const { return env_; }

  // The JSON form: what the database row's info column stores and what the
  // command line sends to a running manager. Each field is read under its
  // lock. It carries the uploader token and the key fragment: never log it.
  nlohmann::ordered_json ToJson() const;
  std::string ToJsonText() const;
  // The JSON form from fields the caller already holds under the metadata
  // lock (through ReadFields); takes trackerParamsMu itself.
  nlohmann::ordered_json ToJsonLocked(const ShareFields& f) const;
  // Fills the record from a JSON form; unknown keys are ignored and a
  // missing or null key leaves the field as it is. A value of the wrong type
  // is an error naming the key, and then nothing is changed.
  Status FromJson(const nlohmann::ordered_json& j);

  // Lock-taking access for the cloud-peer dialling and discovery state and
  // the cloud pull's torrent, whose rules live with peer discovery and the
  // cloud transfer.
  void WithCloudDial(const std::function<void(std::map<std::string, SystemTime>& dialStarted)>& f);
  void WithCloudDiscovery(const std::function<void(bool& live, uint64_t& run)>& f);
  void WithCloudFetch(const std::function<void(std::shared_ptr<torrentclient::Torrent>& torrent)>& f);
  std::atomic<bool>& CloudPushRunning() { return cloudPushRunning; }

  // ---- Lifecycle and notifications (share_lifecycle.cpp) ----

  // Starts the share when it is stopped; a second Start only logs.
  void Start();
  // Stops the share when it runs: drops its torrent from the engine and
  // closes every stop subscription.
  void Stop();
  bool IsStopped() const;

  // Receives true once the share has a torrent (at once when it has one).
  std::shared_ptr<Channel<bool>> OnTorrent();
  // Fires when the share stops; already fired for a stopped share.
  std::shared_ptr<Notification> OnStop();
  // Receives true when the share's download is complete, false when the
  // share stops or fails first.
  std::shared_ptr<Channel<bool>> OnDownloadComplete();

  // The share cannot go on (its data cannot be written or verified, its
  // name or key is refused): the first error is kept, logged and shown by
  // State. A failed share never reports completion.
  void Fail(const Error& err);
  std::optional<Error> Failure() const;

  // Binds the share to its engine torrent.
  void SetTorrent(std::shared_ptr<torrentclient::Torrent> torrent);
  // Merges (or, with wipe, replaces) the tracker parameters, saves and hands
  // the cloud token to the torrent.
  void SetTrackerParams(const TrackerParamsMap& params, bool wipe);
  void applyCloudToken();

  // The bytes-left tracker: runs on the caller's task until the share stops.
  void SafeLeftToDBOnPieceChange(std::shared_ptr<torrentclient::Torrent> torrent);
  // The two halves of the dirty-flag protocol that pairs each count on the
  // graceful-shutdown wait group with one pending save.
  void markLeftDirty(std::atomic<bool>& flag);
  bool clearLeftDirty(std::atomic<bool>& flag, const std::function<void()>& save);

  // "error" (see Failure), "hashing", "no_torrent", "seeding", "stopped" or
  // "downloading".
  std::string State() const;
  // "SHARED_FILE_UPLOADED", "SHARED_FILE_ACTIVE", "DOWNLOADED_FILE_DONE" or
  // "DOWNLOADED_FILE_ACTIVE".
  std::string FileState() const;
  bool IsHashingPieces() const;
  // The share has a torrent and the torrent reports itself complete (every
  // piece had and written by its storage).
  bool IsComplete() const;
  bool DownloadIsComplete() const;
  // Bytes the torrent still lacks; the largest int64 without a torrent or
  // before its info is known.
  int64_t Left() const;
  double ProgressPercentage() const;
  void notePrepareProgress(const std::string& phase, int64_t done, int64_t total);

  // Refreshes the metadata from the service's share description, at most
  // once every 10 seconds. A description whose file name is not one plain
  // path element is refused whole.
  void UpdateFromServer();
  // Refreshes download count, cloud flags and info hash from the service's
  // statistics, at most once every 10 seconds.
  void UpdateTorrentInfoFromServer();
  // Refreshes LatestPeerInfo from the tracker, at most once every 10 seconds.
  void UpdatePeersInfo();
  std::shared_ptr<const messages::TorrentInfoResponse> GetLatestTorrentInfo() const;
  // Starts a task that reports the finished download to the service, at
  // most once per record, for a share that is not an uploader share.
  void InformServerOnComplete();
  // Writes the share's row; one save at a time per share.
  void SaveToDb();

  // Waits until every task the share started has ended (they end once the
  // share stops); true when they did within `timeout`.
  bool JoinTasks(Duration timeout = std::chrono::seconds(10));

  // ---- Statistics (share_stats.cpp) ----

  void StartTransferSpeedSamplingLoop();
  std::shared_ptr<TransferStatus> transferStatus();
  void sampleTransfer(TransferStatus& status, SystemTime t);
  void samplePeerSpeeds();
  // Upload rate, download rate in bytes per second.
  std::pair<int64_t, int64_t> UpAndDownloadSpeed();
  void ObserveCloudPeerLeft(int64_t left);
  bool MarkCloudPeerComplete();
  bool CloudPeerComplete() const;
  bool CloudUploadIsComplete() const;
  bool DoneWithCloudPeers() const;
  double CloudUploadProgress() const;
  // Bytes moved by the cloud HTTP pull and push, counted into the rates.
  std::atomic<int64_t>& HttpBytes() { return httpBytes; }
  std::atomic<int64_t>& HttpUpBytes() { return httpUpBytes; }

 private:
  struct PrivateTag {};

 public:
  // Use New.
  ShareInfo(PrivateTag, ShareEnv env);

 private:

  // Runs `body` on a task of the share's own, joined by JoinTasks or the
  // destructor. Exceptions are caught and logged.
  void Go(std::function<void()> body);
  // Waits for the torrent notification or the stop; the torrent or null.
  std::shared_ptr<torrentclient::Torrent> awaitTorrent(const std::shared_ptr<Notification>& stop);
  void downloadCompleteCheckLoop();
  void deliverCompletion(bool result);
  void saveLeftStep(torrentclient::Torrent& torrent);
  // Sends download_completed once, when InformServerOnComplete asked for it.
  void reportCompletion();
  WaitGroup& shutdownWG();

  ShareEnv env_;

  mutable std::mutex logMu_;
  // Guarded by logMu_. Replaced once by Start (logOnce).
  utils::Entry Log_;
  std::once_flag logOnce;

  mutable std::shared_mutex metaMu;
  // Guarded by metaMu.
  ShareFields fields_;

  mutable std::mutex trackerParamsMu;
  // Guarded by trackerParamsMu.
  std::optional<TrackerParamsMap> TrackerParams;

  mutable std::shared_mutex torrentMu;
  // Guarded by torrentMu.
  std::shared_ptr<torrentclient::Torrent> liveTorrent;
  std::vector<std::shared_ptr<Channel<bool>>> onTorrentSubs;
  std::vector<std::shared_ptr<Notification>> onStopSubs;
  std::vector<std::shared_ptr<Channel<bool>>> onDownloadCompleteSubs;

  mutable std::mutex failureMu_;
  // Guarded by failureMu_.
  std::optional<Error> failure_;
  Notification failed_;  // fires with the first Fail

  mutable std::mutex stopMutex;
  // Guarded by stopMutex.
  bool stopped = true;

  mutable std::mutex dbLeftMu;
  // Guarded by dbLeftMu.
  std::optional<int64_t> dbLeft;

  std::mutex saveMutex;

  mutable std::mutex speedStatusMutex;
  // Guarded by speedStatusMutex.
  std::shared_ptr<TransferStatus> lastTransferStatus;

  mutable std::mutex cloudFetchMu;
  // Guarded by cloudFetchMu.
  std::shared_ptr<torrentclient::Torrent> cloudFetchTorrent;

  mutable std::mutex cloudDialMutex;
  // Guarded by cloudDialMutex.
  std::map<std::string, SystemTime> cloudDialStarted;
  bool cloudPeerComplete = false;

  mutable std::mutex cloudDiscoveryMutex;
  // Guarded by cloudDiscoveryMutex.
  bool cloudDiscoveryLive = false;
  uint64_t cloudDiscoveryRun = 0;

  mutable std::shared_mutex peerSpeedMutex;
  // Guarded by peerSpeedMutex.
  double cloudUploadProgress = 0;

  mutable std::mutex cloudUploadTokenMu_;
  // Guarded by cloudUploadTokenMu_.
  std::string cloudUploadToken;

  std::atomic<int64_t> prepareDone{0};
  std::atomic<int64_t> prepareTotal{0};
  std::atomic<int64_t> httpBytes{0};
  std::atomic<int64_t> httpUpBytes{0};
  std::atomic<bool> cloudPushRunning{false};
  std::atomic<uint64_t> DBID{0};
  // Set once the share reported download_completed: at most one report per
  // record, however many callers ask for it.
  std::atomic<bool> completionReported_{false};
  // Set by InformServerOnComplete: the completion is to be reported.
  std::atomic<bool> informOnComplete_{false};
  // Stands in for the application's wait group when the share has no app.
  WaitGroup ownShutdownWG_;

  // Tasks of the share still running.
  WaitGroup running_;
  std::mutex tasksMu_;
  // Guarded by tasksMu_.
  std::vector<std::thread> tasks_;
};

}  // namespace brindlemo::client
