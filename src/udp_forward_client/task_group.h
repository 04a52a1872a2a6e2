#pragma once
// The threads of the relay client and its tunnels. Each task runs on its
// own thread; finished threads are joined when the next task starts, and
// JoinAll joins the rest. Owned by the relay client, which calls JoinAll
// when it stops (never from one of its own tasks).
//
// Safe from any thread.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace brindlemo::udp_forward_client {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> task);
  // Joins every task (also those started while it waits). A task that calls
  // this is skipped rather than joined with itself.
  void JoinAll();
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::list<Task> tasks_;
};

}  // namespace brindlemo::udp_forward_client
