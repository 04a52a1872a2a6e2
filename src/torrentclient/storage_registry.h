#pragma once
// What the application side and the engine's disk I/O share about each
// torrent: its own storage if it has one, its removal latch, the files of a
// plain download, and the storage worker pool.

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "torrentclient/plain_files.h"
#include "torrentclient/removal_latch.h"
#include "torrentclient/storage.h"
#include "torrentclient/worker_pool.h"

namespace brindlemo::torrentclient {

// What the application side and the disk I/O share: which info hashes have
// their own storage, which plain torrents are an uploader's own files (never
// written), the files of plain downloads, and the worker pool. Safe from any
// thread.
class StorageRegistry {
 public:
  // `flush` flushes a plain download's file (null: FlushFileAt), every
  // `flush_window` bytes written.
  explicit StorageRegistry(int workers, FileFlush flush = nullptr,
                           std::int64_t flush_window = utils::FlushWindow::kDefaultWindow)
      : flush_(std::move(flush)), flush_window_(flush_window), pool_(workers) {}

  void Register(const InfoHash& ih, std::shared_ptr<StorageClient> client);
  void SetReadOnly(const InfoHash& ih, bool read_only);
  void Forget(const InfoHash& ih);
  std::shared_ptr<StorageClient> Find(const InfoHash& ih) const;
  bool ReadOnly(const InfoHash& ih) const;
  // Whether a torrent was added under `ih` (its removal latch is set).
  bool Knows(const InfoHash& ih) const;

  // The storage opened for a torrent (set by the disk I/O), or null.
  void SetOpened(const InfoHash& ih, std::shared_ptr<TorrentStorage> storage);
  std::shared_ptr<TorrentStorage> Opened(const InfoHash& ih) const;

  // What learns of the storages the torrent opens and releases (kept until
  // Forget).
  void SetRemovalLatch(const InfoHash& ih, std::shared_ptr<RemovalLatch> latch);
  std::shared_ptr<RemovalLatch> RemovalLatchFor(const InfoHash& ih) const;

  // The files of a plain torrent the engine writes (set by the disk I/O),
  // or null.
  void SetPlainFiles(const InfoHash& ih, std::shared_ptr<PlainFiles> files);
  std::shared_ptr<PlainFiles> PlainFilesOf(const InfoHash& ih) const;
  const FileFlush& FileFlusher() const { return flush_; }
  std::int64_t FlushWindowBytes() const { return flush_window_; }

  WorkerPool& Pool() { return pool_; }

 private:
  const FileFlush flush_;
  const std::int64_t flush_window_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<InfoHash, std::shared_ptr<StorageClient>> clients_;
  std::map<InfoHash, std::shared_ptr<TorrentStorage>> opened_;
  std::map<InfoHash, std::shared_ptr<RemovalLatch>> latches_;
  std::map<InfoHash, std::shared_ptr<PlainFiles>> plain_files_;
  std::set<InfoHash> read_only_;
  WorkerPool pool_;
};

}  // namespace brindlemo::torrentclient
