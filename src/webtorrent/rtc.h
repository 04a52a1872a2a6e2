#pragma once
// What the WebSocket tracker client and the bridge need of a WebRTC peer
// connection and its one data channel. The WebRTC transport implements
// these; tests use fakes.
//
// Handlers may be called on any thread (the transport's own); receivers
// post the work to their own executor. A connection's on_closed runs once
// whenever it closes, Close() included; no other handler runs after
// Close() has returned.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace brindlemo::webtorrent {

// The one binary data channel of a peer connection, once open.
class DataChannel {
 public:
  struct Handlers {
    std::function<void(std::string message)> on_message;
    // The send buffer has room again after Send refused a message.
    std::function<void()> on_writable;
    // The channel or its connection closed (once).
    std::function<void()> on_closed;
  };

  virtual ~DataChannel() = default;
  virtual void SetHandlers(Handlers handlers) = 0;
  // The remote side's largest message in bytes.
  virtual size_t MaxMessageSize() const = 0;
  // Queues one binary message; false when the send buffer is full and the
  // message was not taken (send it again after on_writable).
  virtual bool Send(std::string_view message) = 0;
  // Stops (false) or resumes (true) the delivery of received messages, so
  // a slow reader holds back the remote sender.
  virtual void SetReceiving(bool on) = 0;
  virtual void Close() = 0;
};

enum class Role { kOffer, kAnswer };

class PeerConnection {
 public:
  struct Handlers {
    // The complete local description (no trickle), or why there is none.
    std::function<void(Result<std::string> sdp)> on_local_description;
    std::function<void(std::shared_ptr<DataChannel> channel)> on_channel_open;
    // The connection closed, failed or was closed by Close() (once).
    std::function<void()> on_closed;
  };

  virtual ~PeerConnection() = default;
  // The remote offer (answering side) or answer (offering side).
  virtual Status SetRemoteDescription(const std::string& sdp) = 0;
  // The statistics report as JSON text; empty once closed.
  virtual std::string StatsReport() const = 0;
  virtual void Close() = 0;
};

// Makes peer connections. An offering connection opens its data channel
// itself; an answering one waits for SetRemoteDescription with the offer.
class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  virtual Result<std::shared_ptr<PeerConnection>> Create(Role role, PeerConnection::Handlers handlers) = 0;
};

}  // namespace brindlemo::webtorrent
