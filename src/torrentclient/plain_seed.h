#pragma once
// Plain (unencrypted) shares: the file or folder itself becomes a version 1
// torrent with 4 MiB pieces, hashed with progress reports, added to the
// engine over storage that reads the files where they lie, and seeded.
//
// Owned by the engine package. SeedFileWithProgress runs on the caller's
// task (share creation) and blocks while it hashes; progress callbacks run
// on that task too.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "torrentclient/engine.h"
#include "utils/log.h"
#include "utils/result.h"

namespace brindlemo::torrentclient {

inline constexpr int64_t kPlainPieceLength = 4 * 1024 * 1024;

// Bytes done and bytes total.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// What plain seeding needs from the application.
class TorrentClientOwner {
 public:
  virtual ~TorrentClientOwner() = default;
  virtual utils::Entry GetLogger() = 0;
  // Storage rooted at `folder` that reads existing files in place.
  virtual Result<StorageChoice> GetStorageForSeed(const std::string& folder) = 0;
  virtual Client& GetTorrentClient() = 0;
  // The service's tracker base URLs, in its order.
  virtual std::vector<std::string> GetTrackerUrls() = 0;
};

// Refuses a share by returning an error; gets the total size and file count.
using PreMagnetCallback = std::function<Status(int64_t total_size, int64_t file_count)>;

// A built info dictionary.
struct PlainInfo {
  std::string bencoded;   // the info dictionary
  InfoHash info_hash;     // SHA-1 of `bencoded`
  int64_t total_size = 0;
  int num_files = 0;
};

struct TotalLengthResult {
  int64_t size = 0;
  int64_t count = 0;
};
// Size and number of the entries at or below `path` that are not folders.
Result<TotalLengthResult> totalLength(const std::string& path);

// Builds the info dictionary of `path` (name, files, piece hashes) with the
// given number of hashing threads (PIECE_HASHERS_PER_TORRENT when <= 0), at
// most one per CPU this process may use. Each thread reads whole pieces
// from the files and hashes them; progress, one call per piece in piece
// order, stays on the caller's thread.
Result<PlainInfo> buildInfoFromFilePath(const std::string& path, int64_t total_size, const ProgressFunc& progress,
                                        int hashers = 0);

Result<std::shared_ptr<Torrent>> SeedFileWithProgress(TorrentClientOwner& owner, const std::string& path,
                                                      const PreMagnetCallback& preMagnetCallback,
                                                      const ProgressFunc& progress);

}  // namespace brindlemo::torrentclient
