/*
 * Turns delays into timers under a real clock or one moved by hand. Real timers with a positive
 * delay enter one deadline-ordered queue served by a single thread, while the fake clock holds its
 * own list that Advance works through. Both return an already fired timer for a zero or negative
 * delay. SleepFor and Ticker wait on a stop signal and a timer together.
 */
#include "utils/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>

namespace brindlemo {

// The exchange lets only the first call return true, and then only if the timer has not fired.
bool Timer::Stop() {
  bool was = stopped_.exchange(true);
  return !was && !HasFired();
}

namespace {

// One thread serves every real timer of the process.
class TimerService {
 public:
  TimerService() : thread_([this] { Run(); }) {}
  ~TimerService() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Add(SteadyTime at, const std::shared_ptr<Timer>& t) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(at, t);
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // Add may bring an earlier deadline during the wait, so the loop looks at the front of the
        // queue again.
        cv_.wait_until(lock, first->first);
        continue;
      }
      // Copied before the erase, which invalidates first. The weak entry does not keep a dropped
      // timer alive. Firing happens unlocked, so Add is not held up meanwhile.
      std::weak_ptr<Timer> weak = first->second;
      queue_.erase(first);
      lock.unlock();
      if (auto t = weak.lock()) t->Fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Timer>> queue_;
  bool quit_ = false;
  // Declared last: Run uses the members above, which must exist before the thread starts.
  std::thread thread_;
};

}  // namespace

class RealClock : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> After(Duration d) override {
    auto t = std::make_shared<Timer>();
    if (d <= Duration::zero()) {
      t->Fire();
      return t;
    }
    static TimerService service;
    service.Add(std::chrono::steady_clock::now() + d, t);
    return t;
  }
};

Clock& Clock::Real() {
  static RealClock clock;
  return clock;
}

bool SleepFor(Clock& clock, Duration d, Waitable& stop) {
  auto timer = clock.After(d);
  // Index 1 is the timer. The local shared_ptr keeps it alive, which the real queue does not.
  return WaitAny({&stop, timer.get()}) == 1;
}

FakeClock::FakeClock()
    : wall_start_(std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::hours(3)) {}

SystemTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

SteadyTime FakeClock::Steady() const {
  std::lock_guard lock(mu_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_ + std::chrono::hours(1)));
}

std::shared_ptr<Timer> FakeClock::After(Duration d) {
  auto t = std::make_shared<Timer>();
  if (d <= Duration::zero()) {
    t->Fire();
    return t;
  }
  std::lock_guard lock(mu_);
  timers_.push_back({elapsed_ + d, t});
  return t;
}

void FakeClock::Advance(Duration d) {
  Duration target;
  {
    std::lock_guard lock(mu_);
    target = elapsed_ + d;
  }
  // Fire due timers one at a time in deadline order, moving the clock to each
  // deadline first, so a task woken by one timer sees the right time.
  for (;;) {
    std::shared_ptr<Timer> due;
    {
      std::lock_guard lock(mu_);
      // With 10 s elapsed, Advance(5 s) aims at 15 s: timers at 12 s and 14 s fire at those times,
      // then the clock lands on 15 s. Each pass searches again, so a timer armed meanwhile and due
      // by then fires too.
      auto it = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Pending& a, const Pending& b) { return a.at < b.at; });
      if (it == timers_.end() || it->at > target) {
        elapsed_ = target;
        return;
      }
      elapsed_ = std::max(elapsed_, it->at);
      due = it->timer;
      timers_.erase(it);
    }
    due->FireUnlessStopped();
  }
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  // Stopped timers stay listed until Advance reaches their deadline, so they are filtered out.
  return static_cast<size_t>(std::count_if(timers_.begin(), timers_.end(),
                                           [](const Pending& p) { return !p.timer->stopped_.load(); }));
}

bool FakeClock::AwaitTimers(size_t n, Duration timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (PendingTimers() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Ticker::Ticker(Clock& clock, Duration period) : clock_(clock), period_(period) {
  thread_ = std::thread([this] {
    for (;;) {
      auto timer = clock_.After(period_);
      if (WaitAny({&stop_, timer.get()}) == 0) {
        timer->Stop();
        return;
      }
      C.TrySend(clock_.Now());
    }
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  stop_.Fire();
  // A thread cannot join itself, so a call from the ticker's own thread only signals the stop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace brindlemo
