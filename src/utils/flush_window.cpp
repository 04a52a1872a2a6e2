#include "utils/flush_window.h"

namespace brindlemo::utils {

Status FlushWindow::Wrote(std::size_t n, const FlushFn& flush) {
  std::unique_lock lock(mu_);
  unflushed_ += static_cast<std::int64_t>(n);
  if (unflushed_ < window_) return Ok();
  if (flushing_) {
    if (unflushed_ < 2 * window_) return Ok();
    idle_.wait(lock, [&] { return !flushing_; });  // the disk is behind
    if (unflushed_ < window_) return Ok();
  }
  return runLocked(lock, flush);
}

bool FlushWindow::Add(std::size_t n) {
  std::lock_guard lock(mu_);
  unflushed_ += static_cast<std::int64_t>(n);
  if (unflushed_ < window_ || flushing_ || due_ || failure_) return false;
  due_ = true;
  return true;
}

Status FlushWindow::FlushDue(const FlushFn& flush) {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !flushing_; });
  due_ = false;
  if (unflushed_ < window_) return Ok();
  return runLocked(lock, flush);
}

Status FlushWindow::Flush(const FlushFn& flush) {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !flushing_; });
  return runLocked(lock, flush);
}

std::optional<Error> FlushWindow::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

Status FlushWindow::runLocked(std::unique_lock<std::mutex>& lock, const FlushFn& flush) {
  if (failure_) return *failure_;
  flushing_ = true;
  const std::int64_t covered = unflushed_;
  lock.unlock();
  Status done = flush();
  lock.lock();
  flushing_ = false;
  idle_.notify_all();
  if (!done.ok()) {
    failure_ = done.error();
    return *failure_;
  }
  unflushed_ -= covered;
  return Ok();
}

}  // namespace brindlemo::utils
