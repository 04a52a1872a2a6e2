#pragma once
// The folder store: the PlaintextStore of an encrypted folder share. It maps
// the packed stream (manifest, then every file back to back in manifest
// order) onto the real files under one base folder.
//
// - For seeding it knows the manifest from the start and only reads.
// - For downloading it first holds every write until the writes from
//   offset 0 contain a whole manifest: in a spill file, with only the
//   stream's gapless start (where the manifest lies) in memory, so a
//   manifest that arrives late costs no memory for what came before it. It
//   then creates all the files (empty ones included, on several threads),
//   reports the manifest once through the callback set with
//   OnManifestLearned, and replays the held writes. A restarted download
//   that kept its manifest knows it from the start.
//
// At most a bounded number of files is open at a time, so folders of many
// thousands of files work. Written data goes to the disk as it comes: each
// write starts the write-back of its own range (the writes spread over
// many files), and a FlushWindow flushes the files written since the last
// flush every window of bytes, several at once and outside the store's
// lock, so reads and writes go on meanwhile.
//
// Safe from any thread: one mutex serialises every call (flushes aside),
// including the file I/O and the manifest callback, which therefore must
// not call back into this store or into the encrypted storage.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cryptostorage/plaintext_store.h"
#include "cryptostorage/spill_file.h"
#include "e2ee/manifest.h"
#include "utils/flush_window.h"

namespace brindlemo::cryptostorage {

using e2ee::ManifestEntry;

using ManifestCallback = std::function<void(const Bytes& manifest, const std::vector<ManifestEntry>& entries)>;

struct DirStoreLimits {
  // Files kept open at once; the least recently used one is closed first.
  std::size_t max_open_files = 64;
  // A manifest still incomplete after this many bytes from offset 0 is
  // taken as broken (64 MiB is about half a million entries).
  std::size_t max_manifest_bytes = 64u << 20;
  // Bytes held (in the spill file) while the manifest is unknown.
  std::size_t max_held_bytes = 1u << 30;
  // Bytes written between two flushes of the files written.
  std::int64_t flush_window = utils::FlushWindow::kDefaultWindow;
};

// The file's path inside `base`, refusing absolute names and names that lead out of it.
Result<std::string> safeJoin(const std::string& base, const std::string& name);

class DirStore : public PlaintextStore {
 public:
  DirStore(std::string base_dir, bool read_only, bool create_on_learn, DirStoreLimits limits);
  ~DirStore() override;

  Status Close() override;
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override;
  Result<std::size_t> WriteAt(ByteView data, std::int64_t offset) override;
  // Fails when the manifest was never learned (what was written was never
  // placed anywhere); otherwise flushes every listed file.
  Status Sync() override;
  // Bytes held until the manifest is learned are in no file yet: records
  // given meanwhile wait for the flush after they are placed.
  void AfterFlush(std::function<void()> record) override;

  // Sets the callback that receives the manifest learned from the stream.
  void OnManifestLearned(ManifestCallback cb);

  bool Learned();
  std::size_t OpenFileCount();
  // Bytes of held writes kept in memory (the stream's start only).
  std::size_t HeldInMemory();

 private:
  friend Result<std::shared_ptr<DirStore>> NewDirStoreForSeed(const std::string&, ByteView,
                                                              const std::vector<ManifestEntry>&, DirStoreLimits);
  friend Result<std::shared_ptr<DirStore>> NewDirStoreForDownload(const std::string&, ByteView,
                                                                  const std::vector<ManifestEntry>&, DirStoreLimits);

  struct dirSegment {
    std::int64_t start;
    std::int64_t end;
    std::string name;  // empty for the manifest
  };
  struct OpenFile {
    int fd;
    std::list<std::string>::iterator lru;
  };

  // Called with mu_ held, or by the factories before the store is shared.
  Status buildSegments(std::int64_t manifest_len, const std::vector<ManifestEntry>& entries);
  Status createFiles(const std::vector<ManifestEntry>& entries);
  Result<int> fileHandle(const std::string& name);
  template <class F>
  Status forEachOverlap(std::int64_t offset, std::size_t length, F&& action);
  // The body of WriteAt: the bytes that reached the files (none while
  // the manifest is unknown, all that were held once it is learned).
  Result<std::size_t> writeLocked(ByteView data, std::int64_t offset);
  Status writeLearnedLocked(ByteView data, std::int64_t offset);
  // Flushes the files written since the last flush; takes mu_ itself.
  Status syncWritten();
  // Keeps a write made before the manifest is known; true when the head grew.
  Result<bool> holdLocked(ByteView data, std::int64_t offset);
  // Joins the held write that continues the head to it; false when none does.
  Result<bool> extendHeadLocked();
  Status tryLearn();
  // Writes every held range to its files once the manifest is learned and
  // drops them; the bytes placed.
  Result<std::size_t> replayHeldLocked();
  void dropHeldLocked();
  Result<std::vector<std::string>> pathsLocked(const std::vector<std::string>& names);
  void closeFileLocked(std::unordered_map<std::string, OpenFile>::iterator it);

  const std::string baseDir_;
  const bool createOnLearn_;
  const bool readOnly_;
  const DirStoreLimits limits_;

  std::mutex mu_;
  // Guarded by mu_.
  bool learned_ = false;
  std::int64_t manifestLen_ = 0;
  Bytes manifest_;
  std::vector<dirSegment> segments_;
  std::unordered_map<std::string, OpenFile> files_;
  std::list<std::string> lru_;  // most recently used first
  // Writes held while the manifest is unknown: offset -> length, the bytes
  // in spill_; head_ is the stream from offset 0 without a gap, as far as
  // the manifest needs it.
  std::map<std::int64_t, std::size_t> held_;
  std::size_t heldBytes_ = 0;
  std::unique_ptr<SpillFile> spill_;
  Bytes head_;
  ManifestCallback onLearn_;
  std::optional<Error> evictCloseErr_;  // first close error of an evicted file, reported by Close
  std::optional<Error> broken_;         // the manifest can never be learned; every later write fails
  std::set<std::string> written_;       // files written since the last flush began
  std::vector<std::function<void()>> unplacedRecords_;  // given to AfterFlush before the manifest was learned

  utils::FlushWindow window_{[this] { return syncWritten(); }, limits_.flush_window};
};

// A read-only store that knows the manifest from the start.
Result<std::shared_ptr<DirStore>> NewDirStoreForSeed(const std::string& base_dir, ByteView manifest,
                                                     const std::vector<ManifestEntry>& entries,
                                                     DirStoreLimits limits = {});

// A writable store for a download. Given the persisted manifest of a
// restarted download it knows it from the start: its files are created when
// missing and opened without truncation, and no callback is called for it.
Result<std::shared_ptr<DirStore>> NewDirStoreForDownload(const std::string& base_dir, DirStoreLimits limits = {});
Result<std::shared_ptr<DirStore>> NewDirStoreForDownload(const std::string& base_dir, ByteView manifest,
                                                         const std::vector<ManifestEntry>& entries,
                                                         DirStoreLimits limits = {});

}  // namespace brindlemo::cryptostorage
