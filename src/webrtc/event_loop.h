#pragma once
// The WebRTC layer's event loop: a small pool of threads, fixed at start,
// each running a GLib main context. Every peer connection is placed on one
// of them (the least busy) and stays there: its ICE agent, DTLS state, SCTP
// association and callbacks run on that thread only. The thread count
// therefore does not grow with the number of connections, busy connections
// spread over several cores, and no engine thread ever waits on WebRTC
// work.
//
// The SCTP stack is process-wide, so at most one EventLoop exists at a time
// (Start fails while another runs). Owned by the caller; destroying it
// closes every connection (their close events run first) and joins the
// threads. Safe from any thread except that it must not be destroyed from
// one of its own loop threads.

#include <functional>
#include <memory>

#include "utils/result.h"
#include "webrtc/peer_connection.h"

namespace brindlemo::webrtc {

class EventLoop {
 public:
  // `threads` loop threads; 0 picks min(4, max(2, cores / 2)).
  static Result<std::unique_ptr<EventLoop>> Start(size_t threads = 0);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `work` on the first loop thread, after work posted before it. Work
  // posted while the loop is stopping is dropped. Safe from any thread.
  void Post(std::function<void()> work);

  // True on any of the loop's threads.
  bool InLoopThread() const;

  // The number of loop threads.
  size_t ThreadCount() const;

  // A new connection in state "new"; nothing happens on the network until
  // CreateOffer or AcceptOffer. Its callbacks run on its loop thread.
  std::shared_ptr<PeerConnection> CreatePeerConnection(PeerConnectionConfig config, PeerConnectionCallbacks callbacks);

  // Connections created and not yet closed. Safe from any thread.
  size_t ConnectionCount() const;

  class Impl;

 private:
  explicit EventLoop(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace brindlemo::webrtc
