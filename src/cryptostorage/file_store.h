#pragma once
// The file store: the PlaintextStore of a file share, over one open file.
// Positional reads and writes may run concurrently from any thread; Close
// waits for calls in progress. Written data goes to the disk as it comes:
// each write starts its own write-back, and once kWritebackWindow bytes
// are written since the last flush, the write that finds no flush running
// flushes them (fdatasync) while the others go on. Starting write-back is
// not enough: a disk with a volatile cache acknowledges it at once and
// keeps everything for the final flush. Writers wait for the running flush
// only when twice the window is unflushed, so a disk slower than the link
// paces the transfer, and the flush that ends a download finds little left.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <optional>
#include <utility>

#include "cryptostorage/plaintext_store.h"

namespace brindlemo::cryptostorage {

class FileStore : public PlaintextStore {
 public:
  FileStore(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileStore() override;
  Status Close() override;
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override;
  Result<std::size_t> WriteAt(ByteView data, std::int64_t offset) override;
  Status Sync() override;
  const std::string& Path() const { return path_; }

 static constexpr std::int64_t kWritebackWindow = 64 << 20;

 private:
  std::shared_mutex mu_;  // exclusive for Close, shared for reads and writes
  int fd_;                // guarded by mu_; -1 once closed
  const std::string path_;
  // Flushes what was written so far; the caller holds flushMu_. Once a
  // flush failed every later one fails with its error: the system reports
  // a lost write-back to one flush only.
  Status flushLocked();

  std::mutex flushMu_;  // held while a flush runs
  std::mutex wbMu_;
  std::int64_t unflushed_ = 0;          // guarded by wbMu_: bytes written since the last flush began
  std::optional<Error> flushFailure_;  // guarded by wbMu_
};

// A download's plaintext file: parent folders are made (mode 0750), the file
// is opened for reading and writing and created (mode 0600) when missing,
// never truncated. On a read-only medium or without write permission it
// falls back to reading only; writes then fail with the system's error.
Result<std::shared_ptr<FileStore>> openFileStore(const std::string& path);

// An uploader's own file: opened for reading only and never created; a
// missing file is its not-exist error.
Result<std::shared_ptr<FileStore>> OpenFileStoreReadOnly(const std::string& path);

// Whether the failure is a permission error or the read-only file system.
bool isReadOnlyOpenErr(const Error& err);

}  // namespace brindlemo::cryptostorage
