#pragma once
// Inside of the WebRTC event loop, shared by the loop and its connections.
// Not part of the layer's interface.

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "webrtc/event_loop.h"

namespace brindlemo::webrtc {

class Connection;

// Kept alive by the EventLoop and by every connection made on it, so a
// connection handle that outlives the loop can still be called (its posts
// are then dropped).
class EventLoop::Impl {
 public:
  Impl();
  ~Impl();

  // Safe from any thread; dropped once stopping.
  void Post(std::function<void()> work);
  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_; }
  GMainContext* Context() const { return context_; }

  // Loop thread only.
  void Register(std::shared_ptr<Connection> connection);
  // Drops the loop's reference on a later turn of the loop, so a
  // connection closing inside one of its own callbacks stays alive until
  // that callback returns.
  void Retire(uint64_t id);
  Connection* Find(uint64_t id);
  void CloseAll(const std::string& reason);

  void Run();
  void Stop();

  std::atomic<size_t> connection_count{0};
  std::atomic<uint64_t> next_id{1};
  std::thread thread;

 private:
  static gboolean OnTick(gpointer self);
  void StartTick();

  GMainContext* context_ = nullptr;
  GMainLoop* main_loop_ = nullptr;
  std::atomic<std::thread::id> thread_id_;

  std::mutex post_mutex_;
  bool stopping_ = false;  // guarded by post_mutex_

  // Loop thread only.
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections_;
  GSource* tick_ = nullptr;
  int64_t last_tick_us_ = 0;

  friend class EventLoop;
};

// The loop that owns the process's SCTP stack, or null; loop thread only.
EventLoop::Impl* RunningLoop();

}  // namespace brindlemo::webrtc
