#pragma once
// The file store: the PlaintextStore of a file share, over one open file.
// Positional reads and writes may run concurrently from any thread; Close
// waits for calls in progress. Written data goes to the disk as it comes:
// each write starts its own write-back, and once a window of bytes is
// written since the last flush, the store's flusher thread flushes them
// (fdatasync) while the writes go on. Starting write-back is not enough: a
// disk with a volatile cache acknowledges it at once and keeps everything
// for the final flush. A flush of a window takes the disk a while (about
// 0.1 s for 64 MiB on a fast disk): run by a writer, it would hold one of
// the few storage workers that also hash, open and write the other pieces.
// Writers wait only when twice the window is unflushed, so a disk slower
// than the link paces the transfer, and the flush that ends a download
// finds little left.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "cryptostorage/plaintext_store.h"

namespace brindlemo::cryptostorage {

class FileStore : public PlaintextStore {
 public:
  static constexpr std::int64_t kWritebackWindow = 64 << 20;

  // `window`: the bytes written between two flushes (smaller in tests).
  FileStore(int fd, std::string path, std::int64_t window = kWritebackWindow)
      : fd_(fd), path_(std::move(path)), window_(window) {}
  ~FileStore() override;
  Status Close() override;
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override;
  Result<std::size_t> WriteAt(ByteView data, std::int64_t offset) override;
  Status Sync() override;
  const std::string& Path() const { return path_; }

 private:
  // Flushes what was written so far, after the running flush if any; wb
  // holds wbMu_ (released while the flush runs), the caller a shared mu_.
  // Once a flush failed every later one fails with its error: the system
  // reports a lost write-back to one flush only.
  Status flushLocked(std::unique_lock<std::mutex>& wb);
  // The flusher thread: flushes while a window is unflushed, until stopped.
  void runFlusher();
  void stopFlusher();

  std::shared_mutex mu_;  // exclusive for Close, shared for reads, writes and flushes
  int fd_;                // guarded by mu_; -1 once closed
  const std::string path_;
  const std::int64_t window_;

  std::mutex wbMu_;
  std::condition_variable wbCv_;  // a window is due, a flush ended, or stopping
  // Guarded by wbMu_.
  std::int64_t unflushed_ = 0;  // bytes written since the last flush began
  bool flushing_ = false;
  bool stopping_ = false;
  std::optional<Error> flushFailure_;
  std::thread flusher_;  // started by the first full window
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
