#pragma once
// FlushWindow: paces the flushing (fdatasync) of a download's data as it is
// written, so the flush that ends the download finds little left to do.
// Asking the kernel to start write-back is not enough: a disk with a
// volatile cache acknowledges it at once and keeps everything for the final
// flush, a pause of seconds on a large download.
//
// Once `window` bytes are written since the last flush began, one flush
// runs while the writes go on; writers wait for it only when twice the
// window is unflushed, so a disk slower than the link paces the transfer.
// Once a flush failed every later one fails with its error: the system
// reports a lost write-back to one flush only.
//
// What a flush does is the caller's (one file, the files written since the
// last one, every file); at most one runs at a time. Safe from any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "utils/result.h"

namespace brindlemo::utils {

class FlushWindow {
 public:
  using FlushFn = std::function<Status()>;
  static constexpr std::int64_t kDefaultWindow = 64 << 20;

  explicit FlushWindow(std::int64_t window = kDefaultWindow) : window_(window) {}

  // A writer that may block wrote `n` bytes: flushes them through `flush`
  // when a window is full and no flush runs, and waits for the running one
  // past two windows. The error of this flush or of an earlier one.
  Status Wrote(std::size_t n, const FlushFn& flush);

  // For a writer that must not block: counts `n` bytes and says whether a
  // flush is now due. Only one caller hears true until its FlushDue runs
  // (on a thread that may block).
  bool Add(std::size_t n);
  // Runs the flush Add asked for, unless another has covered it meanwhile.
  Status FlushDue(const FlushFn& flush);

  // Flushes everything written so far, after the running flush if any.
  Status Flush(const FlushFn& flush);

  // The error of a failed flush, if one failed.
  std::optional<Error> Failure() const;

 private:
  // Runs `flush` with mu_ held in `lock`; released while it runs.
  Status runLocked(std::unique_lock<std::mutex>& lock, const FlushFn& flush);

  const std::int64_t window_;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // a flush ended
  // Guarded by mu_.
  std::int64_t unflushed_ = 0;  // bytes written since the last flush began
  bool flushing_ = false;
  bool due_ = false;  // Add asked for a flush that has not started yet
  std::optional<Error> failure_;
};

}  // namespace brindlemo::utils
