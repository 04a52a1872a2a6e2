#include "utils/ordered_work.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace brindlemo::utils {
namespace {

// The state the workers and the caller share for one run.
struct Run {
  explicit Run(std::int64_t count) : done(static_cast<std::size_t>(count), false) {}

  std::atomic<std::int64_t> next{0};
  std::atomic<bool> stop{false};

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::vector<bool> done;
  std::optional<std::pair<std::int64_t, Error>> failure;  // the lowest item that failed

  void Fail(std::int64_t item, Error e) {
    std::lock_guard lock(mu);
    if (!failure || item < failure->first) failure.emplace(item, std::move(e));
    stop = true;
    cv.notify_all();
  }

  void Done(std::int64_t item) {
    std::lock_guard lock(mu);
    done[static_cast<std::size_t>(item)] = true;
    cv.notify_all();
  }

  // Takes items until none is left or one failed. Exceptions (an allocation
  // that failed) count as the item's failure: they must not end the process
  // from a worker thread.
  void Work(std::int64_t count, const std::function<ItemWork()>& make_worker) {
    ItemWork work;
    try {
      work = make_worker();
    } catch (const std::exception& e) {
      return Fail(next.load(), Error(std::string("worker failed: ") + e.what()));
    }
    while (!stop) {
      const std::int64_t item = next.fetch_add(1);
      if (item >= count) return;
      Status st = Ok();
      try {
        st = work(item);
      } catch (const std::exception& e) {
        st = Error(std::string("worker failed: ") + e.what());
      }
      if (!st.ok()) return Fail(item, st.error());
      Done(item);
    }
  }
};

}  // namespace

int UsableCpus() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

Status RunOrdered(std::int64_t count, int workers, const std::function<ItemWork()>& make_worker,
                  const std::function<void(std::int64_t item)>& finished) {
  if (count <= 0) return Ok();
  Run run(count);
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(workers, 1, count));
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t w = 0; w < n; ++w) threads.emplace_back([&] { run.Work(count, make_worker); });

  // The finished prefix, taken up here in order as it grows.
  std::int64_t reported = 0;
  while (reported < count) {
    std::unique_lock lock(run.mu);
    run.cv.wait(lock, [&] { return run.failure.has_value() || run.done[static_cast<std::size_t>(reported)]; });
    if (run.failure) break;
    std::int64_t ready = reported;
    while (ready < count && run.done[static_cast<std::size_t>(ready)]) ++ready;
    lock.unlock();
    for (; reported < ready; ++reported) {
      if (finished) finished(reported);
    }
  }
  run.stop = true;
  for (auto& t : threads) t.join();
  // Items still in flight at the first failure may have failed lower down.
  if (run.failure) return run.failure->second;
  return Ok();
}

Status ParallelFor(std::int64_t count, int workers, const ItemWork& work) {
  return RunOrdered(count, workers, [&work] { return work; });
}

}  // namespace brindlemo::utils
