#pragma once
// Ending a set of task threads that an owner started.

#include <thread>
#include <vector>

namespace brindlemo {

// Joins every thread in `tasks` and empties it. A thread cannot join
// itself: when the calling thread is one of them (the owner's last reference
// was dropped by one of its own tasks as it ended), that one is detached; it
// is already on its way out.
inline void JoinAll(std::vector<std::thread>& tasks) {
  for (auto& t : tasks) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  tasks.clear();
}

}  // namespace brindlemo
