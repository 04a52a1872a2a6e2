/*
 * Runs callbacks on threads of their own and answers relay address lookups, each under its own
 * mutex; RunTask reaps finished threads, and JoinTasks closes the list for good.
 */
#include "torrentclient/client_shared.h"

#include "torrentclient/lt_addresses.h"

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

bool ClientShared::IsRelayAddress(const lt::address& a) {
  std::lock_guard lock(relay_mu);
  return relay_addresses.count(Unmapped(a)) > 0;
}

void ClientShared::RunTask(std::function<void()> f) {
  std::list<Task> finished;
  {
    std::lock_guard lock(tasks_mu);
    if (tasks_closed) return;
    for (auto it = tasks.begin(); it != tasks.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back(Task{std::thread([f = std::move(f), done] {
                           // An exception leaving a thread function would terminate the program.
                           try {
                             f();
                           } catch (...) {
                           }
                           done->store(true);
                         }),
                         done});
  }
  // These threads have already set done, so joining hardly waits.
  for (auto& t : finished) t.thread.join();
}

void ClientShared::JoinTasks() {
  std::list<Task> all;
  {
    std::lock_guard lock(tasks_mu);
    tasks_closed = true;
    all.swap(tasks);
  }
  // Joined without tasks_mu, since a running task may itself call RunTask, which locks it.
  for (auto& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace brindlemo::torrentclient
