#pragma once
// A WebRTC peer connection carrying one data channel, the kind browsers
// open for BitTorrent: ICE (host, STUN and TURN candidates), DTLS 1.2+ with
// a self-signed certificate checked against the remote description's
// fingerprint, SCTP, and the data-channel open handshake. Signalling is
// non-trickle: a description carries every local candidate.
//
// The offerer calls CreateOffer, sends the offer through its signalling
// channel and passes the answer to AcceptAnswer; the answerer calls
// AcceptOffer and sends back the answer it produces.
//
// Made by EventLoop::CreatePeerConnection. Every method is safe from any
// thread, including from inside the connection's own callbacks; callbacks
// run on the connection's loop thread, one at a time. The remote description and every message are
// untrusted: a violation closes the connection with a log line saying why.
// A connection not open within the configured time-out (30 s) closes.
// Dropping the last reference closes it as well.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"
#include "webrtc/ice_server.h"

namespace brindlemo::webrtc {

struct PeerConnectionConfig {
  std::vector<IceServer> ice_servers;
  // Gather and use relay candidates only (tests of TURN).
  bool relay_only = false;
  // Longest wait for the channel to open after CreateOffer or AcceptOffer.
  std::chrono::milliseconds open_timeout{std::chrono::seconds(30)};
  // Longest wait for resolving STUN and TURN host names; servers not
  // resolved by then are left out and the connection goes on without them.
  std::chrono::milliseconds resolve_timeout{std::chrono::seconds(3)};
  // The largest message we accept, announced in our descriptions; a peer
  // that sends a larger one is closed. Also the most we send, whatever the
  // peer allows.
  size_t max_message_size = 256 * 1024;
  // The data channel's label, sent by the offerer.
  std::string label = "bt";
};

enum class PeerConnectionState { New, Connecting, Open, Closed };
std::string_view StateName(PeerConnectionState state);

struct PeerConnectionCallbacks {
  // The data channel is open: Send may be called.
  std::function<void()> on_open;
  // One whole message from the peer; `binary` false for text.
  std::function<void(std::string_view data, bool binary)> on_message;
  // The bytes queued by Send fell to the low-water mark after a Send
  // returned false.
  std::function<void()> on_buffered_amount_low;
  // The connection closed (exactly once, whatever closed it), with the
  // reason. The connection releases its callbacks soon after this one, so
  // they may hold a reference to the connection.
  std::function<void(const std::string& reason)> on_close;
};

class PeerConnection {
 public:
  using DescriptionCallback = std::function<void(Result<std::string> sdp)>;

  virtual ~PeerConnection() = default;

  // Gathers local candidates and hands over the offer (or the error that
  // closed the connection). `done` runs on the connection's loop thread.
  virtual void CreateOffer(DescriptionCallback done) = 0;
  // Applies a remote offer, gathers, and hands over the answer. A malformed
  // offer gives an error and closes the connection.
  virtual void AcceptOffer(std::string offer, DescriptionCallback done) = 0;
  // Applies the remote answer after CreateOffer. A malformed answer gives
  // an error and closes the connection; one given in the wrong state (or
  // that cannot be applied) closes it, the reason going to on_close.
  virtual Status AcceptAnswer(std::string_view answer) = 0;

  // Queues one message. False when it was not queued: the channel is not
  // open, the message is larger than MaxMessageSize(), or too many bytes
  // are queued already (wait for on_buffered_amount_low and try again).
  virtual bool Send(std::string_view data, bool binary = true) = 0;
  // Bytes queued by Send and not yet taken by SCTP.
  virtual size_t BufferedAmount() const = 0;
  // The largest message Send takes: the smaller of our limit and the
  // peer's; known once open.
  virtual size_t MaxMessageSize() const = 0;

  // Stops (false) or resumes (true) delivering received messages once the
  // channel is open. While stopped, what arrives stays in SCTP's receive
  // buffer (bounded); once that is full the peer's window closes and its
  // sends back up. Nothing is lost: delivery resumes where it stopped.
  virtual void SetReceiving(bool on) = 0;

  // Closes the connection; harmless when closed already.
  virtual void Close() = 0;

  virtual PeerConnectionState State() const = 0;

  // A statistics report in the W3C shape: an object from statistics id to
  // entry, with entries of type "data-channel" (bytes and messages each
  // way), "transport" (bytes and packets on the wire, DTLS state),
  // "candidate-pair" (the selected pair's bytes) and the pair's
  // "local-candidate" and "remote-candidate".
  virtual nlohmann::json Stats() const = 0;
};

}  // namespace brindlemo::webrtc
