#pragma once
// The WebRTC layer's event loop: one thread running a GLib main context that
// holds every peer connection's ICE agent, DTLS state and SCTP association,
// and drives SCTP's timers on a 10 ms tick. The thread count therefore does
// not grow with the number of connections, and no engine thread ever waits
// on WebRTC work.
//
// The SCTP stack is process-wide, so at most one EventLoop exists at a time
// (Start fails while another runs). Owned by the caller; destroying it
// closes every connection (their close events run first) and joins the
// thread. Safe from any thread except that it must not be destroyed from its
// own loop thread.

#include <functional>
#include <memory>

#include "utils/result.h"
#include "webrtc/peer_connection.h"

namespace brindlemo::webrtc {

class EventLoop {
 public:
  static Result<std::unique_ptr<EventLoop>> Start();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `work` on the loop thread, after work posted before it. Work posted
  // while the loop is stopping is dropped. Safe from any thread.
  void Post(std::function<void()> work);

  // True on the loop thread.
  bool InLoopThread() const;

  // A new connection in state "new"; nothing happens on the network until
  // CreateOffer or AcceptOffer. Its callbacks run on the loop thread.
  std::shared_ptr<PeerConnection> CreatePeerConnection(PeerConnectionConfig config, PeerConnectionCallbacks callbacks);

  // Connections created and not yet closed. Safe from any thread.
  size_t ConnectionCount() const;

  class Impl;

 private:
  explicit EventLoop(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace brindlemo::webrtc
