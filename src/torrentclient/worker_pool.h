#pragma once
// A fixed set of worker threads running queued jobs in order of arrival,
// the jobs posted with PostFirst before all others. The engine runs storage
// work (reads, writes, hashing, completion records) here so its network
// thread never waits on a disk. Owned by the engine client; posting is safe
// from any thread; Stop refuses new jobs, lets the queued ones finish
// (completion records must not be lost) and joins.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brindlemo::torrentclient {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (the job is dropped) once the pool is stopped.
  bool Post(std::function<void()> job);
  // The same, ahead of every job queued by Post: for jobs that finish a
  // piece (its hash, its record), so received pieces leave memory as soon
  // as they can while newer blocks wait (and the backlog of writes slows
  // the peers down).
  bool PostFirst(std::function<void()> job);
  void Stop();

 private:
  bool Enqueue(std::deque<std::function<void()>>& queue, std::function<void()> job);
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<std::function<void()>> first_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brindlemo::torrentclient
