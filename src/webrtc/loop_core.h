#pragma once
// Inside of the WebRTC event loop, shared by the loop and its connections.
// Not part of the layer's interface.
//
// The loop is a fixed pool of threads, each running its own GLib main
// context. A connection lives on one of them for its whole life: its ICE
// agent, DTLS session, SCTP association and callbacks all run there. The
// SCTP stack is process-wide and its timers run on the first thread only;
// what they make for a connection of another thread is handed to that
// thread.

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "webrtc/event_loop.h"

namespace brindlemo::webrtc {

class Connection;

// The most threads a pool may have; a connection's id carries its thread's
// index in its low bits.
constexpr size_t kMaxLoopThreads = 16;
constexpr unsigned kLoopIndexBits = 4;
static_assert(kMaxLoopThreads == size_t{1} << kLoopIndexBits);

inline size_t LoopIndexOf(uint64_t connection_id) { return connection_id & (kMaxLoopThreads - 1); }

// One thread of the pool. Kept alive by the pool and by every connection
// on it, so a connection handle that outlives the loop can still be called
// (its posts are then dropped).
class LoopThread {
 public:
  LoopThread(EventLoop::Impl* pool, size_t index);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Safe from any thread; dropped once stopping.
  void Post(std::function<void()> work);
  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_; }
  GMainContext* Context() const { return context_; }
  size_t Index() const { return index_; }

  // This thread only.
  void Register(std::shared_ptr<Connection> connection);
  // Drops the loop's reference on a later turn of the loop, so a
  // connection closing inside one of its own callbacks stays alive until
  // that callback returns.
  void Retire(uint64_t id);
  Connection* Find(uint64_t id);
  // Starts the 10 ms tick unless it runs (it stops itself when idle).
  void StartTick();

  void Start();
  // Closes every connection of this thread and quits its main loop; does
  // not wait.
  void BeginStop();
  void Join();

  // Connections made on this thread and not yet retired. Any thread.
  std::atomic<size_t> connection_count{0};

 private:
  static gboolean OnTick(gpointer self);
  void Run();
  void CloseAll(const std::string& reason);

  EventLoop::Impl* const pool_;
  const size_t index_;
  GMainContext* context_ = nullptr;
  GMainLoop* main_loop_ = nullptr;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_;

  std::mutex post_mutex_;
  bool stopping_ = false;  // guarded by post_mutex_

  // This thread only.
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections_;
  GSource* tick_ = nullptr;
  int64_t last_tick_us_ = 0;
};

// The pool.
class EventLoop::Impl {
 public:
  explicit Impl(size_t threads);

  LoopThread& Thread(size_t index) { return *threads_[index]; }
  size_t Size() const { return threads_.size(); }
  // The thread with the fewest connections.
  std::shared_ptr<LoopThread> LeastLoaded();
  // The pool's thread running the caller, or null.
  LoopThread* Current();
  // The thread that drives SCTP's timers.
  LoopThread& TimerThread() { return *threads_[0]; }
  // Connections registered on any thread; the timer thread ticks while
  // this is above zero.
  std::atomic<size_t> live{0};

  void Start();
  void Stop();
  size_t ConnectionCount() const;

  std::atomic<uint64_t> next_sequence{1};

 private:
  std::vector<std::shared_ptr<LoopThread>> threads_;
};

// The pool that owns the process's SCTP stack, or null.
EventLoop::Impl* RunningLoop();

// The thread of the running pool that owns connection `id`, or null.
LoopThread* OwnerThread(uint64_t id);

}  // namespace brindlemo::webrtc
