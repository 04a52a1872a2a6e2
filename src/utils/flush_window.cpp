#include "utils/flush_window.h"

#include <utility>

namespace brindlemo::utils {

Status FlushWindow::Wrote(std::size_t n) {
  std::unique_lock lock(mu_);
  if (failure_) return *failure_;
  countLocked(n);
  if (!flushDueLocked()) return Ok();
  wakeLocked();
  // The disk is behind: wait until a flush brings it back.
  cv_.wait(lock, [&] { return !behindLocked(); });
  if (failure_) return *failure_;
  return Ok();
}

void FlushWindow::Add(std::size_t n) {
  std::lock_guard lock(mu_);
  countLocked(n);
  if (flushDueLocked()) wakeLocked();
}

void FlushWindow::countLocked(std::size_t n) {
  unflushed_ += static_cast<std::int64_t>(n);
  if (start_) {
    unstarted_ += static_cast<std::int64_t>(n);
    if (startDueLocked()) {
      if (!starter_.joinable()) starter_ = std::thread([this] { runStarter(); });
      cv_.notify_all();
    }
  }
}

bool FlushWindow::Behind(std::function<void()> resume) {
  std::lock_guard lock(mu_);
  // After a failure the next write fails: it must come.
  if (!behindLocked()) return false;
  resumes_.push_back(std::move(resume));
  return true;
}

void FlushWindow::ResumeAll() {
  std::unique_lock lock(mu_);
  auto resumes = std::exchange(resumes_, {});
  lock.unlock();
  for (const auto& resume : resumes) resume();
}

bool FlushWindow::startDueLocked() const { return unstarted_ >= kick_ && !stopping_ && !failure_; }

bool FlushWindow::flushDueLocked() const { return unflushed_ >= window_ && !stopping_ && !failure_; }

bool FlushWindow::behindLocked() const { return unflushed_ >= 2 * window_ && !stopping_ && !failure_; }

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

void FlushWindow::AfterFlush(std::function<void()> record) {
  std::unique_lock lock(mu_);
  if (failure_) return;  // no flush succeeds any more
  if (stopping_ && (unflushed_ > 0 || flushing_)) {
    // Stopped (its owner closing) while a piece was still being stored:
    // no later flush would come, so one runs now for this record.
    records_.push_back(std::move(record));
    cv_.wait(lock, [&] { return !flushing_; });
    if (!records_.empty()) (void)runLocked(lock, flush_);
    return;
  }
  if (unflushed_ > 0 || flushing_) {
    records_.push_back(std::move(record));
    return;
  }
  // What it depends on was counted, and a flush that ended covered it.
  lock.unlock();
  record();
}

Status FlushWindow::FlushRecords() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !flushing_; });
  if (records_.empty()) return Ok();
  return runLocked(lock, flush_);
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
    resumes_.clear();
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
  // Given before this flush begins: what they depend on is written.
  auto records = std::exchange(records_, {});
  lock.unlock();
  Status done = flush();
  if (done.ok()) {
    for (const auto& record : records) record();
  }
  lock.lock();
  flushing_ = false;
  cv_.notify_all();
  if (done.ok()) {
    unflushed_ -= covered;
  } else {
    failure_ = done.error();
    records_.clear();
  }
  if (!resumes_.empty() && !behindLocked()) {
    auto resumes = std::exchange(resumes_, {});
    lock.unlock();
    for (const auto& resume : resumes) resume();
    lock.lock();
  }
  if (failure_) return *failure_;
  return Ok();
}

}  // namespace brindlemo::utils
