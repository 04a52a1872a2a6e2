#include <arpa/inet.h>
#include <fmt/format.h>
#include <usrsctp.h>

#include <cstring>

#include "webrtc/connection.h"

namespace brindlemo::webrtc {
namespace {

// Send queue marks: Send refuses past the high mark, and the
// buffered-amount-low event fires once the queue is down to the low mark.
constexpr size_t kHighWater = 1024 * 1024;
constexpr size_t kLowWater = 256 * 1024;

// Data-channel payload protocol identifiers and open-protocol messages.
constexpr uint32_t kPpidControl = 50, kPpidText = 51, kPpidBinary = 53, kPpidTextEmpty = 56,
                   kPpidBinaryEmpty = 57;
constexpr uint8_t kDcepAck = 0x02, kDcepOpen = 0x03;

}  // namespace

// ---- Open handshake and incoming messages ----

void Connection::OpenChannel() {
  // Stream ids: even on the DTLS client's side, odd on the server's.
  sid_ = dtls_client_ ? 0 : 1;
  std::string open{char(kDcepOpen), 0, 0, 0, 0, 0, 0, 0};
  uint16_t label = htons(static_cast<uint16_t>(config_.label.size()));
  open.append(reinterpret_cast<const char*>(&label), 2);
  open.append(2, '\0');
  open += config_.label;
  if (SendRaw(*sid_, kPpidControl, open) < 0) CloseNow("sending the data-channel open failed");
}

void Connection::OnSctpMessage(uint16_t sid, uint32_t ppid, std::string_view data) {
  if (ppid == kPpidControl) {
    if (data.empty()) return;
    if (static_cast<uint8_t>(data[0]) == kDcepOpen && !offerer_ && !sid_) {
      if (data.size() < 12) {
        CloseNow("malformed data-channel open");
        return;
      }
      sid_ = sid;
      if (SendRaw(sid, kPpidControl, std::string(1, char(kDcepAck))) < 0) {
        CloseNow("sending the data-channel ack failed");
        return;
      }
      OnChannelOpen();
    } else if (static_cast<uint8_t>(data[0]) == kDcepAck && offerer_ && sid_ == sid && !channel_open_) {
      OnChannelOpen();
    }
    // A second channel, or an open sent to the opener, is not ours to take.
    return;
  }
  if (!channel_open_ || sid != sid_) return;
  bool binary;
  switch (ppid) {
    case kPpidBinary:
      binary = true;
      break;
    case kPpidText:
      binary = false;
      break;
    case kPpidBinaryEmpty:
      binary = true;
      data = {};
      break;
    case kPpidTextEmpty:
      binary = false;
      data = {};
      break;
    default:
      return;
  }
  ++messages_received_;
  bytes_received_ += data.size();
  if (callbacks_.on_message) callbacks_.on_message(data, binary);
}

void Connection::OnChannelOpen() {
  channel_open_ = true;
  state_ = PeerConnectionState::Open;
  if (open_timer_ != nullptr) {
    g_source_destroy(open_timer_);
    g_source_unref(open_timer_);
    open_timer_ = nullptr;
  }
  if (callbacks_.on_open) callbacks_.on_open();
}

// ---- Sending ----

int Connection::SendRaw(uint16_t sid, uint32_t ppid, std::string_view data) {
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  // Empty messages travel as one zero byte under their own identifiers.
  static const char kZero = 0;
  const char* bytes = data.empty() ? &kZero : data.data();
  size_t size = data.empty() ? 1 : data.size();
  ssize_t n = usrsctp_sendv(sctp_, bytes, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  return n < 0 ? -1 : 0;
}

bool Connection::Send(std::string_view data, bool binary) {
  if (state_.load() != PeerConnectionState::Open || data.size() > max_message_size_.load()) return false;
  uint32_t ppid = binary ? (data.empty() ? kPpidBinaryEmpty : kPpidBinary) : (data.empty() ? kPpidTextEmpty : kPpidText);
  bool post = false;
  {
    std::lock_guard lock(send_mutex_);
    size_t queued = buffered_.load();
    if (queued > 0 && queued + data.size() > kHighWater) {
      want_low_ = true;
      return false;
    }
    // On our own thread with nothing queued, SCTP takes the message
    // straight from the caller's buffer, saving a copy.
    if (queue_.empty() && loop_->InLoopThread() && !Closed() && sctp_ != nullptr && sid_) {
      if (SendRaw(*sid_, ppid, data) == 0) {
        ++messages_sent_;
        bytes_sent_ += data.size();
        return true;
      }
      if (errno != EWOULDBLOCK && errno != EAGAIN) {
        DeferClose(fmt::format("SCTP send failed: {}", std::strerror(errno)));
        return false;
      }
    }
    queue_.push_back({std::string(data), ppid});
    buffered_ += data.size();
    if (!flush_posted_) flush_posted_ = post = true;
  }
  // Never flushed inline: Flush may report buffered-amount-low, which must
  // not run inside the caller's Send.
  if (post) loop_->Post([self = shared_from_this()] { self->Flush(); });
  return true;
}

void Connection::Flush() {
  {
    std::lock_guard lock(send_mutex_);
    flush_posted_ = false;
  }
  if (Closed() || sctp_ == nullptr || !sid_) return;
  bool fire_low = false;
  for (;;) {
    Outgoing* front;
    {
      std::lock_guard lock(send_mutex_);
      if (queue_.empty()) break;
      // Other threads only append, which keeps this element where it is.
      front = &queue_.front();
    }
    if (SendRaw(*sid_, front->ppid, front->data) < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) break;
      CloseNow(fmt::format("SCTP send failed: {}", std::strerror(errno)));
      return;
    }
    ++messages_sent_;
    bytes_sent_ += front->data.size();
    std::lock_guard lock(send_mutex_);
    buffered_ -= front->data.size();
    queue_.pop_front();
    if (want_low_ && buffered_.load() <= kLowWater) {
      want_low_ = false;
      fire_low = true;
    }
  }
  if (fire_low && callbacks_.on_buffered_amount_low) callbacks_.on_buffered_amount_low();
}

void Connection::SetReceiving(bool on) {
  bool was = receiving_.exchange(on);
  if (on && !was) {
    loop_->Post([self = shared_from_this()] { self->ProcessSctp(); });
  }
}

}  // namespace brindlemo::webrtc
