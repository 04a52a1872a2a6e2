#pragma once
// Back-pressure for the writes of the engine's disk I/O.
//
// libtorrent hands each received block to the disk I/O and keeps reading
// from the socket unless the disk I/O says it is behind. Blocks are copied
// and written on the worker pool; without a
// limit a fast link queues blocks faster than the pool writes them, and
// the queue grows to the size of the download. WriteBacklog counts the
// bytes queued: past the high mark a write reports "behind" and its peer
// stops reading; once the queue drains below the low mark, every peer that
// stopped is told to go on.
//
// Safe from any thread: writes are queued on the engine's network thread
// and finish on pool workers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace libtorrent {
struct disk_observer;
}

namespace brindlemo::torrentclient {

class WriteBacklog {
 public:
  using Observer = std::shared_ptr<libtorrent::disk_observer>;

  WriteBacklog(int64_t high, int64_t low) : high_(high), low_(low) {}

  // A write of `bytes` was queued for `observer`'s peer. True when the
  // backlog is past the high mark: the peer must stop reading until told.
  bool Queued(int64_t bytes, Observer observer);

  // A queued write of `bytes` finished. The peers to tell to go on (each
  // once), when the backlog fell below the low mark.
  std::vector<Observer> Finished(int64_t bytes);

  int64_t Bytes() const;

 private:
  const int64_t high_;
  const int64_t low_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  int64_t bytes_ = 0;
  std::vector<Observer> waiting_;
};

}  // namespace brindlemo::torrentclient
