#pragma once
// The WebRTC seam of the tracker clients and the bridge, over the
// program's WebRTC layer (one event-loop thread for every connection).
// Built only where that layer is part of the tree.
//
// Owned by whoever makes the engine client; the event loop must outlive
// the factory and every connection it made. Safe from any thread.

#if __has_include("webrtc/peer_connection.h")
#define BRINDLEMO_HAVE_WEBRTC_LAYER 1

#include "webrtc/event_loop.h"
#include "webrtc/peer_connection.h"
#include "webtorrent/rtc.h"

namespace brindlemo::webtorrent {

class WebRtcFactory : public PeerConnectionFactory {
 public:
  // `config` is used for every connection (ICE servers, time-outs, sizes).
  WebRtcFactory(webrtc::EventLoop& loop, webrtc::PeerConnectionConfig config)
      : loop_(loop), config_(std::move(config)) {}

  Result<std::shared_ptr<PeerConnection>> Create(Role role, PeerConnection::Handlers handlers) override;

 private:
  webrtc::EventLoop& loop_;  // kept alive by the owner
  const webrtc::PeerConnectionConfig config_;
};

}  // namespace brindlemo::webtorrent

#endif
