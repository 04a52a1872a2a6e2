#pragma once
// FlushWindow: paces the flushing (fdatasync) of a download's data as it is
// written, so the flush that ends the download finds little left to do.
// Asking the kernel to start write-back is not enough: a disk with a
// volatile cache acknowledges it at once and keeps everything for the final
// flush, a pause of seconds on a large download.
//
// Once `window` bytes are written since the last flush began, the window's
// own flusher thread (started with the first full window) flushes while the
// writes go on. A flush of a window takes the disk a while (about 0.1 s for
// 64 MiB on a fast disk): run by a writer, it would hold one of the few
// storage workers that also hash, open and write the other pieces. Writers
// that may block wait only while two windows are unflushed, and those that
// must not are told to pause until then (Behind), so a disk slower than
// the link paces the transfer. Once a flush failed every later
// one fails with its error: the system reports a lost write-back to one
// flush only.
//
// An owner that gives the window a `start` too (it starts the write-back
// of what was written, without waiting) has it run by a starter thread of
// the window's own every `kick` bytes, flushes or not: the disk writes
// while the data comes instead of idling until the next flush, and one
// request covers a few megabytes rather than one block. Without it a disk
// only a little faster than the link falls behind, and the flush that ends
// the download finds hundreds of megabytes left.
//
// A note that depends on what was written being on the disk (a piece's
// completion record) is given to AfterFlush: it runs once a flush that
// began after it was given has succeeded, so a power cut never leaves the
// note on the disk without the data.
//
// What a flush does is the owner's (one file, the files written since the
// last one, every file); at most one runs at a time. The owner stops the
// window before it tears down what its flush uses. Safe from any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "utils/result.h"

namespace brindlemo::utils {

class FlushWindow {
 public:
  using FlushFn = std::function<Status()>;
  using StartFn = std::function<void()>;
  static constexpr std::int64_t kDefaultWindow = 64 << 20;
  static constexpr std::int64_t kDefaultKick = 4 << 20;

  // `flush` flushes what was written since the last flush; `start`, if
  // given, starts the write-back of what was written since its last call
  // without waiting for it (a hint: errors surface at the flush).
  explicit FlushWindow(FlushFn flush, std::int64_t window = kDefaultWindow, StartFn start = {},
                       std::int64_t kick = kDefaultKick)
      : flush_(std::move(flush)), start_(std::move(start)), window_(window), kick_(kick) {}
  ~FlushWindow() { Stop(); }
  FlushWindow(const FlushWindow&) = delete;
  FlushWindow& operator=(const FlushWindow&) = delete;

  // A writer that may block wrote `n` bytes: a full window goes to the
  // flusher, and the writer waits while two windows are unflushed; every
  // `kick` bytes the starter runs `start`. The error of an earlier flush,
  // if one failed.
  Status Wrote(std::size_t n);
  // For a writer that must not block: counts `n` bytes, never waits; every
  // `kick` bytes the starter runs `start`.
  void Add(std::size_t n);
  // For a writer that must not block, before it writes more: true while two
  // windows are unflushed; `resume` is then kept and called once, on the
  // thread that ran the flush that brought it back or failed. A window
  // stopped drops what it kept.
  bool Behind(std::function<void()> resume);
  // Calls every `resume` kept now, on the caller's thread: the writers'
  // source is going away.
  void ResumeAll();

  // Runs `record` on the flushing thread, after the first flush that begins
  // once this returns has succeeded; it never runs when that flush fails or
  // no flush comes. At once, on the caller's thread, when every byte
  // counted so far is flushed (a seed that writes nothing). What was
  // written before this call must be counted already and covered by every
  // flush: the owner's flush takes what was written, not what the window
  // counted. Once the window is stopped, a record that would wait runs after
  // a flush of its own, on the caller's thread: the caller must not hold
  // what the flush needs.
  void AfterFlush(std::function<void()> record);

  // Flushes with the window's flush when a record waits (an owner about to
  // close keeps the records of what it wrote); Ok when none waits.
  Status FlushRecords();

  // Flushes everything written so far with `flush` (the owner's flush of
  // everything, or the window's own), on the caller's thread, after the
  // running flush if any.
  Status Flush(const FlushFn& flush);
  Status Flush() { return Flush(flush_); }

  // No flush runs on the flusher nor start on the starter once this
  // returns, and none begins there later; Flush still works.
  void Stop();

  // The error of a failed flush, if one failed.
  std::optional<Error> Failure() const;

 private:
  // With mu_ held: counts `n` bytes written, waking the starter if due.
  void countLocked(std::size_t n);
  // With mu_ held: starts the flusher if needed and wakes it.
  void wakeLocked();
  void runFlusher();
  void runStarter();
  // Runs `flush` with mu_ held in `lock`; released while it runs.
  Status runLocked(std::unique_lock<std::mutex>& lock, const FlushFn& flush);

  // With mu_ held: whether the starter / the flusher has work, and whether
  // writers must wait (two windows unflushed, neither stopped nor failed).
  bool startDueLocked() const;
  bool flushDueLocked() const;
  bool behindLocked() const;

  const FlushFn flush_;
  const StartFn start_;
  const std::int64_t window_;
  const std::int64_t kick_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a window is full, a flush ended, a start is due, or stopping
  // Guarded by mu_.
  std::int64_t unflushed_ = 0;  // bytes written since the last flush began
  std::int64_t unstarted_ = 0;  // bytes written since start last ran
  std::vector<std::function<void()>> resumes_;  // kept by Behind
  std::vector<std::function<void()>> records_;  // kept by AfterFlush for the next flush
  bool flushing_ = false;
  bool stopping_ = false;
  std::optional<Error> failure_;
  std::thread flusher_;
  std::thread starter_;
};

}  // namespace brindlemo::utils
