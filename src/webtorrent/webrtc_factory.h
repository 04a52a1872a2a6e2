#pragma once
// The WebRTC seam of the tracker clients and the bridge, over the
// program's WebRTC layer (a fixed pool of event-loop threads).
//
// Owned by whoever makes the engine client; the event loop must outlive
// the factory and every connection it made. Safe from any thread.

#include <mutex>
#include <vector>

#include "webrtc/event_loop.h"
#include "webrtc/peer_connection.h"
#include "webtorrent/remote_candidates.h"
#include "webtorrent/rtc.h"

namespace brindlemo::webtorrent {

class WebRtcFactory : public PeerConnectionFactory {
 public:
  // `config` is used for every connection (ICE servers, time-outs, sizes);
  // `remote` says which of a peer's candidates its connections may try.
  WebRtcFactory(webrtc::EventLoop& loop, webrtc::PeerConnectionConfig config, RemoteCandidates remote)
      : loop_(loop), remote_(remote), config_(std::move(config)) {}

  Result<std::shared_ptr<PeerConnection>> Create(Role role, PeerConnection::Handlers handlers) override;

  // The ICE servers of connections made from now on (the engine learns its
  // list only once it starts, after it was handed this factory).
  void SetIceServers(std::vector<webrtc::IceServer> servers);

 private:
  webrtc::EventLoop& loop_;  // kept alive by the owner
  const RemoteCandidates remote_;
  std::mutex mu_;
  webrtc::PeerConnectionConfig config_;  // guarded by mu_
};

}  // namespace brindlemo::webtorrent
