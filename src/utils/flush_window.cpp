#include "utils/flush_window.h"

namespace brindlemo::utils {

Status FlushWindow::Wrote(std::size_t n) {
  std::unique_lock lock(mu_);
  if (failure_) return *failure_;
  unflushed_ += static_cast<std::int64_t>(n);
  if (unflushed_ < window_ || stopping_) return Ok();
  wakeLocked();
  // The disk is behind: wait until a flush brings it back.
  cv_.wait(lock, [&] { return unflushed_ < 2 * window_ || failure_ || stopping_; });
  if (failure_) return *failure_;
  return Ok();
}

void FlushWindow::Add(std::size_t n) {
  std::lock_guard lock(mu_);
  unflushed_ += static_cast<std::int64_t>(n);
  if (start_) {
    unstarted_ += static_cast<std::int64_t>(n);
    if (startDueLocked()) {
      if (!starter_.joinable()) starter_ = std::thread([this] { runStarter(); });
      cv_.notify_all();
    }
  }
  if (flushDueLocked()) wakeLocked();
}

bool FlushWindow::startDueLocked() const { return unstarted_ >= kick_ && !stopping_ && !failure_; }

bool FlushWindow::flushDueLocked() const { return unflushed_ >= window_ && !stopping_ && !failure_; }

void FlushWindow::wakeLocked() {
  if (!flusher_.joinable()) flusher_ = std::thread([this] { runFlusher(); });
  cv_.notify_all();
}

void FlushWindow::runFlusher() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || (flushDueLocked() && !flushing_); });
    if (stopping_) return;
    (void)runLocked(lock, flush_);  // a failure is kept for the writers and Flush
  }
}

void FlushWindow::runStarter() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || startDueLocked(); });
    if (stopping_) return;
    unstarted_ = 0;
    lock.unlock();
    start_();
    lock.lock();
  }
}

Status FlushWindow::Flush(const FlushFn& flush) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !flushing_; });
  return runLocked(lock, flush);
}

void FlushWindow::Stop() {
  std::thread flusher, starter;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    flusher = std::move(flusher_);
    starter = std::move(starter_);
  }
  cv_.notify_all();
  if (flusher.joinable()) flusher.join();
  if (starter.joinable()) starter.join();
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
  cv_.notify_all();
  if (!done.ok()) {
    failure_ = done.error();
    return *failure_;
  }
  unflushed_ -= covered;
  return Ok();
}

}  // namespace brindlemo::utils
