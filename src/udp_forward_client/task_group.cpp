/*
 * Runs each task on a thread of its own and marks it done as its last step, so that Go can join
 * finished threads without a long wait. A task must not let an exception escape, which would end
 * the process.
 */
#include "udp_forward_client/task_group.h"

#include <atomic>

namespace brindlemo::udp_forward_client {

void TaskGroup::Go(std::function<void()> task) {
  std::lock_guard lock(mu_);
  ReapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done});
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::JoinAll() {
  // Threads are taken out under mu_ but joined without it, since a running task may call Go. The
  // loop repeats until at most the caller's own thread is left.
  for (;;) {
    std::list<Task> taken;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->thread.get_id() == std::this_thread::get_id()) {
          ++it;
        } else {
          auto next = std::next(it);
          taken.splice(taken.end(), tasks_, it);
          it = next;
        }
      }
    }
    if (taken.empty()) return;
    for (auto& t : taken) t.thread.join();
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace brindlemo::udp_forward_client
