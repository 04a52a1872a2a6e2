#pragma once
// A back-off ticker: the period starts at an initial value and doubles after
// every tick up to a maximum. The peer loops use it to poll often at first
// and rarely once things have settled.
//
// Owned by the task that reads C (one consumer). The ticker runs one thread
// of its own, which ends on Stop or when the ticker is destroyed; Stop and
// the accessors are safe from any thread.

#include <mutex>
#include <thread>

#include "utils/clock.h"
#include "utils/sync.h"

namespace brindlemo::utils {

class IncrementalTicker {
 public:
  // Starts ticking at once: the first tick comes `initial` from now.
  IncrementalTicker(Duration initial, Duration max, Clock& clock = Clock::Real());
  ~IncrementalTicker();
  IncrementalTicker(const IncrementalTicker&) = delete;
  IncrementalTicker& operator=(const IncrementalTicker&) = delete;

  // Ends the ticker's task; a tick waiting for its receiver is not delivered.
  // Safe to call more than once, and from any thread but the ticker's own.
  void Stop();

  // The current period (the gap before the next tick).
  Duration SleepTime() const;
  Duration MaxSleepTime() const { return max_; }
  Duration InitialSleepTime() const { return initial_; }

  // Receives true at each tick. Unbuffered: a tick waits until it is taken.
  Channel<bool> C{0};

 private:
  void Run();

  const Duration initial_;
  const Duration max_;
  Clock& clock_;  // outlives the ticker (the process clock or a test's)
  Notification stopped_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  Duration sleep_time_;

  std::thread thread_;  // last member: starts after everything it reads
};

// The shape the peer loops call.
inline std::unique_ptr<IncrementalTicker> NewIncrementalTicker(Duration initial, Duration max,
                                                               Clock& clock = Clock::Real()) {
  return std::make_unique<IncrementalTicker>(initial, max, clock);
}

}  // namespace brindlemo::utils
