/*
 * Counts queued bytes and remembers whose peers were told to stop reading, under one mutex.
 */
#include "torrentclient/write_backlog.h"

#include <algorithm>
#include <utility>

namespace brindlemo::torrentclient {

bool WriteBacklog::Queued(int64_t bytes, Observer observer) {
  std::lock_guard lock(mu_);
  bytes_ += bytes;
  // Without an observer nobody could be told to go on: never "behind".
  if (bytes_ <= high_ || !observer) return false;
  if (std::find(waiting_.begin(), waiting_.end(), observer) == waiting_.end()) {
    waiting_.push_back(std::move(observer));
  }
  return true;
}

std::vector<WriteBacklog::Observer> WriteBacklog::Finished(int64_t bytes) {
  std::lock_guard lock(mu_);
  bytes_ -= bytes;
  // With high 100 and low 40, peers stopped at 101 bytes stay stopped at 40 and are handed back at
  // 39.
  if (bytes_ >= low_) return {};
  return std::exchange(waiting_, {});
}

int64_t WriteBacklog::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace brindlemo::torrentclient
