#pragma once
// Cancelling a share and cleaning up the data the manager made for it: the
// payload (only where that is safe), the metainfo file, the persisted
// piece completion (the legacy SQLite table `piece_completion` in
// ".torrent.db", and the engine's store) and the cached persisted
// progress. Also reads a download's progress from the legacy table while
// its torrent is not live.
//
// Deleting is guarded on every side, because a share's payload may be the
// user's own file: data another share still uses is never touched, a file
// this client published from outside the data folder is never deleted, a
// finished download stays, and nothing is deleted that does not lie
// strictly inside the data folder or the download folder.
//
// TransferCleaner is owned by the application (one per manager); every
// operation is safe from any thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/share/share_lifecycle.h"
#include "client/store/db_handler_interface.h"
#include "torrentclient/storage.h"
#include "utils/log.h"
#include "utils/result.h"

namespace brindlemo::client {

class ShareInfo;

// The legacy piece-completion database, in the data folder itself. The
// engine's store (".torrent.bolt.db") lives in the environment's folder.
inline constexpr const char* kLegacyPieceCompletionFile = ".torrent.db";

struct TransferCleanupDeps {
  std::string AppDataDir;
  std::string DownloadDir;
  utils::Entry Log = utils::Log();
  // The share's metainfo file bytes (by the info hash text).
  std::function<Result<std::string>(const std::string& infoHash)> GetTorrentMetaInfo;
  // The engine's piece-completion store and the folder it lives in (the
  // data folder when empty).
  std::function<Result<std::shared_ptr<torrentclient::PieceCompletionStore>>()> PieceCompletion;
  std::string PieceCompletionDir;
};

class TransferCleaner {
 public:
  explicit TransferCleaner(TransferCleanupDeps deps) : deps_(std::move(deps)) {}

  // Deletes what the manager made for the share: the payload unless
  // `referenced` (another share uses it) or unsafe, the cached progress,
  // the piece completion (failures only logged) and the metainfo file.
  Status CleanupTransferData(const ShareInfo* share, bool referenced, bool downloadComplete);
  Status removeTransferPayload(const ShareInfo& share, bool downloadComplete);
  // Clears the torrent's records in the legacy table and in the engine's
  // store; the first failure is given back after both were tried.
  Status removePieceCompletion(const std::string& infoHash);
  // The download's progress from the legacy table, cached until cleanup.
  std::optional<double> persistedProgressPercentage(const ShareInfo& share);

  const TransferCleanupDeps& Deps() const { return deps_; }

 private:
  Status removeStorePieceCompletion(const std::string& infoHash);
  // Refuses a deletion outside the data and download folders; none when
  // the path does not exist (nothing to delete).
  Result<std::optional<std::string>> guardedDeletionPath(const std::string& path);

  TransferCleanupDeps deps_;
  std::mutex persistedProgressMu;
  // Guarded by persistedProgressMu.
  std::map<std::string, double> persistedProgress;
};

// The registry and the database as cancelling needs them.
struct CancelShareDeps {
  std::function<std::shared_ptr<ShareInfo>(const std::string& shareUrl)> GetSharedFile;
  std::function<std::vector<std::shared_ptr<ShareInfo>>()> GetAllSharedFiles;
  // Removes the entry under the registry's write lock.
  std::function<void(const std::string& shareUrl)> DropSharedFile;
  DBHandlerInterface* DB = nullptr;
  // What records made from database rows are bound to (they are only read).
  ShareEnv RowEnv;
  // How long the engine may take to let go of a stopped share's torrent.
  std::chrono::milliseconds RemovalTimeout = std::chrono::seconds(30);
};

// Stops and forgets the share, cleans up its data unless another share uses
// it, then deletes its rows. A cleanup failure leaves the rows in place.
Status CancelShare(const std::string& shareUrl, const CancelShareDeps& deps, TransferCleaner& cleaner);
Status cleanupTransferDataIfUnreferenced(const ShareInfo& share, bool downloadComplete, const CancelShareDeps& deps,
                                         TransferCleaner& cleaner);
bool otherTransferReferencesPayload(const ShareInfo& share, const CancelShareDeps& deps);

// ---- Path rules ----

// Lexical clean-up (repeated separators, "." and ".." resolved).
std::string CleanPath(const std::string& path);
// `path` lies within `folder` (the folder itself included).
bool PathWithin(const std::string& folder, const std::string& path);
Result<bool> payloadLooksLikeCompletedDownload(const ShareInfo& share, const std::string& path);
Result<std::string> safePayloadDeletionPath(const std::string& path);
struct RelativeToRoot {
  std::string rel;
  bool inside = false;
};
Result<RelativeToRoot> existingPathRelativeToRoot(const std::string& root, const std::string& path);
Status validateInfoHash(const std::string& text);
Result<std::string> appDataPath(const std::string& dataDir, const std::vector<std::string>& parts);
Status removeSqlitePieceCompletion(const std::string& databasePath, const std::string& infoHash);
// The piece count of a bencoded metainfo file's info section.
Result<int> pieceCountOfMetaInfo(const std::string& bencoded);

}  // namespace brindlemo::client
