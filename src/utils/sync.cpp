/*
 * Puts a thread to sleep until one of several items is ready. Each wait registers one shared
 * Waiter with all its items, checks them, sleeps until an item wakes it, checks again and finally
 * unregisters.
 */
#include "utils/sync.h"

#include <algorithm>
#include <cassert>

namespace brindlemo {

void Waitable::WakeWaiters() {
  // The copy lets waiters be woken without holding waiters_mu_, and its shared pointers keep a
  // Waiter alive if its wait ends meanwhile.
  std::vector<std::shared_ptr<detail::Waiter>> waiters;
  {
    std::lock_guard lock(waiters_mu_);
    waiters = waiters_;
  }
  for (auto& w : waiters) w->Wake();
}

void Waitable::AddWaiter(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard lock(waiters_mu_);
  waiters_.push_back(w);
}

void Waitable::RemoveWaiter(const detail::Waiter* w) {
  std::lock_guard lock(waiters_mu_);
  std::erase_if(waiters_, [w](const auto& p) { return p.get() == w; });
}

int WaitAnyUntil(std::span<Waitable* const> items,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto waiter = std::make_shared<detail::Waiter>();
  for (auto* item : items) item->AddWaiter(waiter);
  int result = -1;
  for (;;) {
    {
      std::lock_guard lock(waiter->mu);
      waiter->woken = false;
    }
    // A change after this check sets `woken`, so the wait below cannot miss it.
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i]->Ready()) {
        result = static_cast<int>(i);
        break;
      }
    }
    if (result >= 0) break;
    std::unique_lock lock(waiter->mu);
    if (deadline) {
      // Items are checked before the deadline is, so a deadline already past still finds a ready
      // item.
      if (!waiter->cv.wait_until(lock, *deadline, [&] { return waiter->woken; })) break;
    } else {
      waiter->cv.wait(lock, [&] { return waiter->woken; });
    }
  }
  for (auto* item : items) item->RemoveWaiter(waiter.get());
  return result;
}

bool Notification::Fire() {
  bool expected = false;
  if (!fired_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  WakeWaiters();
  return true;
}

void WaitGroup::Add(int n) {
  // fetch_add returns the old count, so n is added again: 1 and -1 give 0.
  int now = count_.fetch_add(n, std::memory_order_acq_rel) + n;
  assert(now >= 0 && "WaitGroup count below zero");
  if (now == 0) WakeWaiters();
}

}  // namespace brindlemo
