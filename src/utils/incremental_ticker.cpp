#include "utils/incremental_ticker.h"

#include <algorithm>

namespace brindlemo::utils {

IncrementalTicker::IncrementalTicker(Duration initial, Duration max, Clock& clock)
    : initial_(initial), max_(max), clock_(clock), sleep_time_(initial) {
  thread_ = std::thread([this] { Run(); });
}

IncrementalTicker::~IncrementalTicker() { Stop(); }

void IncrementalTicker::Stop() {
  stopped_.Fire();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Duration IncrementalTicker::SleepTime() const {
  std::lock_guard lock(mu_);
  return sleep_time_;
}

void IncrementalTicker::Run() {
  auto timer = clock_.After(initial_);
  for (;;) {
    if (WaitAny({&stopped_, timer.get()}) == 0) {
      timer->Stop();
      return;
    }
    Duration next;
    {
      std::lock_guard lock(mu_);
      sleep_time_ = std::min(max_, sleep_time_ * 2);
      next = sleep_time_;
    }
    // The next period counts from now, not from when the tick is taken, so
    // a slow consumer does not stretch the schedule.
    timer = clock_.After(next);
    if (!C.Send(true, &stopped_)) {
      timer->Stop();
      return;
    }
  }
}

}  // namespace brindlemo::utils
