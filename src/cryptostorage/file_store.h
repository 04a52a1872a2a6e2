#pragma once
// The file store: the PlaintextStore of a file share, over one open file.
// Positional reads and writes may run concurrently from any thread; Close
// waits for calls in progress. Written data goes to the disk as it comes:
// a FlushWindow starts the file's write-back every few megabytes (one
// request for the lot, not one per block) and flushes the file every
// window of bytes written, both on threads of its own, while the writes go on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "cryptostorage/plaintext_store.h"
#include "utils/flush_window.h"

namespace brindlemo::cryptostorage {

class FileStore : public PlaintextStore {
 public:
  // `window`: the bytes written between two flushes (smaller in tests).
  FileStore(int fd, std::string path, std::int64_t window = utils::FlushWindow::kDefaultWindow)
      : fd_(fd), path_(std::move(path)), window_([this] { return syncFile(); }, window, [this] { startFile(); }) {}
  ~FileStore() override;
  Status Close() override;
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override;
  Result<std::size_t> WriteAt(ByteView data, std::int64_t offset) override;
  Status Sync() override;
  void AfterFlush(std::function<void()> record) override { window_.AfterFlush(std::move(record)); }
  const std::string& Path() const { return path_; }

 private:
  std::shared_mutex mu_;  // exclusive for Close, shared for reads and writes
  int fd_;                // guarded by mu_; -1 once closed (after the window stopped)
  const std::string path_;
  // Called with mu_ held (shared), or by the window's threads, which Close
  // stops first.
  Status syncFile();
  void startFile();

  utils::FlushWindow window_;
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
