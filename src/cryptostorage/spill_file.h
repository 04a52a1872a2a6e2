#pragma once
// The spill file of a download: verified pieces that arrive before piece 0
// (so before the base nonce is known) wait here instead of in memory.
// A temporary file "br-pending-*.bin" in the system's temporary folder,
// created with mode 0600, addressed by piece index (piece i at i*P, so the
// file is sparse), and deleted when the owner drops it. Its owner holds an
// exclusive lock on it while it lives, so spill files that a crashed
// process left behind can be told from live ones and removed
// (RemoveStaleSpillFiles).
//
// Not thread-safe: the encrypted torrent calls it under its own lock.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "e2ee/bytes.h"
#include "utils/result.h"

namespace brindlemo::cryptostorage {

class SpillFile {
 public:
  // In `dir`, or the system's temporary folder when empty.
  static Result<std::unique_ptr<SpillFile>> Create(const std::string& dir = "");
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  Status WriteAt(e2ee::ByteView data, std::int64_t offset);
  // Fills `out` from `offset`; an error if the file ends first.
  Status ReadInto(std::span<std::uint8_t> out, std::int64_t offset);
  // Closes and deletes the file; the delete's error, if any.
  Status Remove();
  const std::string& Path() const { return path_; }

 private:
  SpillFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Removes the spill files in `dir` (the system's temporary folder when
// empty) that no live process holds; their content is only a copy of
// pieces the engine fetches again. Gives how many were removed.
int RemoveStaleSpillFiles(const std::string& dir = "");

}  // namespace brindlemo::cryptostorage
