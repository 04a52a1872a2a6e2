#pragma once
// FileWatchers: while a share runs, its file watcher checks once a second
// that the data is still as the torrent knows it. It gives back the owner's
// write permission to a watched file that somebody made read-only, and it
// has the engine check the torrent's data against the piece hashes again
// when the share's file or folder was modified since the last check (for a
// share that may be checked: an uploader's, or a finished download).
//
// The watched files are the share's own files on disk: its FilePath for a
// file share, every regular file below it for a folder share (an encrypted
// folder travels as one packed stream, so the torrent's file list does not
// name them).
//
// One FileWatchers per manager, owned by the application; it must outlive
// the shares it watches, and its destructor ends and joins every watcher.
// The status questions (IsMissing, IsModified, HasModification) are plain
// functions of the share and the file system, safe from any thread.

#include <functional>
#include <memory>

#include "client/share/peer_discovery.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/log.h"
#include "utils/result.h"

namespace brindlemo::torrentclient {
class Torrent;
}

namespace brindlemo::client {

class ShareInfo;

// The engine's check of a torrent's data against its piece hashes; ends
// early when `ctx` is cancelled.
using DataCheckFunc = std::function<Status(const std::shared_ptr<Context>& ctx, torrentclient::Torrent& torrent)>;

// The engine's own check: it re-hashes the torrent's pieces on the engine's
// tasks; the call returns once the engine reports the check done, the
// torrent closes or `ctx` is cancelled.
Status EngineDataCheck(const std::shared_ptr<Context>& ctx, torrentclient::Torrent& torrent);

// The period of the watcher's passes.
inline constexpr Duration kFileWatchPeriod = std::chrono::seconds(1);

class FileWatchers {
 public:
  // `clock` must outlive this object.
  explicit FileWatchers(utils::Entry log, Clock& clock = Clock::Real(), DataCheckFunc check = EngineDataCheck);
  ~FileWatchers();
  FileWatchers(const FileWatchers&) = delete;
  FileWatchers& operator=(const FileWatchers&) = delete;

  // Starts the share's watcher; it ends when `ctx` is cancelled.
  void StartFileWatcher(const std::shared_ptr<ShareInfo>& share, std::shared_ptr<Context> ctx);

 private:
  void watch(const std::shared_ptr<ShareInfo>& share, const std::shared_ptr<Context>& ctx);

  utils::Entry log_;
  Clock& clock_;
  DataCheckFunc check_;
  // Last: its destructor ends and joins the watchers before the rest goes.
  ShareTaskSet tasks_;
};

// The share has a torrent, and it is an uploader share or its torrent is
// complete.
bool mayVerifyOnFileChange(const ShareInfo& share);
// An uploader share whose non-empty FilePath the file system reports as not
// existing.
bool IsMissing(const ShareInfo& share);
// An uploader share, not hashing, whose torrent still lacks bytes, and whose
// source is not missing: the source no longer matches the pieces.
bool IsModified(const ShareInfo& share);
bool HasModification(const ShareInfo& share);

// The permission bits in the form "-rw-r--r--".
std::string PermissionText(unsigned mode);

}  // namespace brindlemo::client
