#pragma once
// Cancellation that flows from a parent to its children, with the cause of
// the cancellation kept for whoever asks why. Safe from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "utils/clock.h"
#include "utils/result.h"

namespace brindlemo {

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never cancelled.
  static std::shared_ptr<Context> Background();
  // A child that is cancelled with its parent (or by its own Cancel).
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  // A child that is also cancelled, with the "context deadline exceeded"
  // error, once `timeout` has passed on `clock`.
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent, Duration timeout,
                                              Clock& clock = Clock::Real());

  // Cancels this context and its children. The first cause wins; without a
  // cause the error is "context canceled".
  void Cancel(std::optional<Error> cause = std::nullopt);

  // Fires when the context is cancelled.
  Notification& Done() { return done_; }
  bool IsDone() const { return done_.HasFired(); }
  // Why it was cancelled; nullopt while it is not.
  std::optional<Error> Err() const;

  static Error CanceledError() { return Error("context canceled"); }
  static Error DeadlineExceededError() { return Error("context deadline exceeded"); }

  ~Context();

 private:
  Context() = default;
  void AddChild(const std::shared_ptr<Context>& child);

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::optional<Error> err_;
  std::vector<std::weak_ptr<Context>> children_;
  std::shared_ptr<Timer> deadline_;
  std::thread deadline_thread_;
  Notification done_;
};

}  // namespace brindlemo
