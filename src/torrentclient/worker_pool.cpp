/*
 * Each worker loops in Run, taking a job under mu_ and running it without the lock, so a job may
 * itself post. Stop only raises stopped_; a worker leaves once it finds both queues empty.
 */
#include "torrentclient/worker_pool.h"

#include <algorithm>

#include "utils/log.h"

namespace brindlemo::torrentclient {

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Run(); });
}

bool WorkerPool::Post(std::function<void()> job) { return Enqueue(jobs_, std::move(job)); }

bool WorkerPool::PostFirst(std::function<void()> job) { return Enqueue(first_, std::move(job)); }

bool WorkerPool::Enqueue(std::deque<std::function<void()>>& queue, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    queue.push_back(std::move(job));
  }
  // Notified after the lock is released, so the woken worker does not block on mu_ at once.
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ && threads_.empty()) return;
    stopped_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || !first_.empty() || !jobs_.empty(); });
      auto& queue = first_.empty() ? jobs_ : first_;
      if (queue.empty()) return;  // stopped and drained
      job = std::move(queue.front());
      queue.pop_front();
    }
    // An exception that left the thread function would end the process, so a failing job is logged
    // and the worker carries on.
    try {
      job();
    } catch (const std::exception& e) {
      utils::Log().Errorf("storage job failed: {}", e.what());
    } catch (...) {
      utils::Log().Error("storage job failed");
    }
  }
}

}  // namespace brindlemo::torrentclient
