#pragma once
// Time as a seam: the real clock, and a fake one that tests move by hand.
// Timers are Waitables, so a task waits for "stop or timer" with WaitAny and
// the same code runs under either clock.

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/sync.h"

namespace brindlemo {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Fires once when its clock reaches the deadline, unless stopped first.
class Timer : public Notification {
 public:
  // Returns true when this call prevented the timer from firing.
  bool Stop();

 private:
  friend class RealClock;
  friend class FakeClock;
  std::atomic<bool> stopped_{false};
  void FireUnlessStopped() {
    if (!stopped_.load()) Fire();
  }
};

// Safe from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (what is written into records and log lines).
  virtual SystemTime Now() const = 0;
  // Monotonic time for measuring intervals.
  virtual SteadyTime Steady() const = 0;
  // A timer that fires `d` from now.
  virtual std::shared_ptr<Timer> After(Duration d) = 0;

  // The process's real clock.
  static Clock& Real();
};

// Waits `d` on the clock; false when `stop` fired first.
bool SleepFor(Clock& clock, Duration d, Waitable& stop);

// A clock that moves only when the test says so. Both times start at a fixed
// instant; Advance fires every timer whose deadline it reaches, in order.
class FakeClock : public Clock {
 public:
  FakeClock();
  SystemTime Now() const override;
  SteadyTime Steady() const override;
  std::shared_ptr<Timer> After(Duration d) override;
  void Advance(Duration d);
  // Number of timers waiting to fire (lets a test wait until a task armed one).
  size_t PendingTimers() const;
  // Waits (in real time, bounded) until at least n timers are pending.
  bool AwaitTimers(size_t n, Duration timeout = std::chrono::seconds(5)) const;

 private:
  struct Pending {
    Duration at;
    std::shared_ptr<Timer> timer;
  };
  mutable std::mutex mu_;
  SystemTime wall_start_;
  Duration elapsed_{0};
  std::vector<Pending> timers_;
};

// Delivers a tick to C every period until stopped. Like a Go ticker, a tick
// that finds C full is dropped. Owns one thread, joined by Stop or the
// destructor.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  void Stop();
  Channel<SystemTime> C{1};

 private:
  Clock& clock_;
  Duration period_;
  Notification stop_;
  std::thread thread_;
};

}  // namespace brindlemo
