/*
 * Runs an SCTP association over the DTLS session, with the connection's number standing in for a
 * network address. StartSctp configures a non-blocking socket and begins connecting; later socket
 * events lead to ProcessSctp, which drains the socket. Notifications go to OnSctpNotification,
 * which opens the channel or closes the connection, and complete messages go to OnSctpMessage.
 * Each full drain ends in Flush, so receiving also moves the send queue on.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <usrsctp.h>

#include <cstring>

#include "webrtc/connection.h"

namespace brindlemo::webrtc {
namespace {

// Path MTU for SCTP inside DTLS inside UDP (and TURN): safe on any path.
constexpr uint32_t kSctpMtu = 1200;
// SCTP socket buffers: enough in flight for loopback and LAN speeds.
constexpr int kSctpBuffer = 4 * 1024 * 1024;
// Streams each way, as browsers ask for.
constexpr uint16_t kSctpStreams = 1024;

// The address holds the id itself, not a pointer to the object. ReadDtls passes the same value to
// usrsctp_conninput, which is how incoming packets find this socket.
struct sockaddr_conn ConnAddress(uint64_t id, uint16_t port) {
  struct sockaddr_conn a {};
#ifdef HAVE_SCONN_LEN
  a.sconn_len = sizeof a;
#endif
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  return a;
}

}  // namespace

// Call only once handshake_done_ is set and remote_ is present: OnSctpOutput refuses packets
// before the first, and the peer's port is read from the second.
void Connection::StartSctp() {
  void* address = reinterpret_cast<void*>(static_cast<uintptr_t>(id_));
  usrsctp_register_address(address);
  sctp_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sctp_ == nullptr) {
    CloseNow(fmt::format("making the SCTP socket: {}", std::strerror(errno)));
    return;
  }
  // Events only mark the connection; they are handled once the SCTP call
  // that raised them has returned (after each input and on the tick). An
  // event raised by SCTP's timers on another thread is handed over.
  usrsctp_set_upcall(
      sctp_,
      [](struct socket*, void* arg, int) {
        auto id = reinterpret_cast<uintptr_t>(arg);
        LoopThread* owner = OwnerThread(id);
        // The argument is an id, so an event for a connection that is gone finds nothing here
        // instead of touching freed memory.
        if (owner == nullptr) return;
        if (owner->InLoopThread()) {
          if (Connection* c = owner->Find(id)) c->MarkSctpPending();
          return;
        }
        owner->Post([owner, id] {
          // Looked up again, because the connection may have gone between the post and this run.
          if (Connection* c = owner->Find(id)) c->ProcessSctp();
        });
      },
      address);
  // ProcessSctp and Flush both rely on EWOULDBLOCK to end their loops; a blocking socket would
  // stall the loop thread.
  usrsctp_set_non_blocking(sctp_, 1);
  // Linger on with zero time makes closing the socket abort the association at once instead of
  // waiting for unsent data.
  struct linger linger {1, 0};
  usrsctp_setsockopt(sctp_, SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
  int buffer = kSctpBuffer;
  usrsctp_setsockopt(sctp_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  usrsctp_setsockopt(sctp_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  int on = 1;
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  struct sctp_assoc_value reset {};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT, SCTP_SHUTDOWN_EVENT}) {
    struct sctp_event event {};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
  }
  // Stream counts are negotiated while the association is set up, so this has to come before the
  // connect.
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kSctpStreams;
  init.sinit_max_instreams = kSctpStreams;
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  struct sctp_paddrparams params {};
  params.spp_pathmtu = kSctpMtu;
  params.spp_flags = SPP_PMTUD_DISABLE;
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);

  auto local = ConnAddress(id_, kSctpPort);
  if (usrsctp_bind(sctp_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) < 0) {
    CloseNow(fmt::format("binding the SCTP socket: {}", std::strerror(errno)));
    return;
  }
  auto remote = ConnAddress(id_, remote_->sctp_port);
  // EINPROGRESS is the normal result here; success is reported later by the SCTP_COMM_UP
  // notification.
  if (usrsctp_connect(sctp_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) < 0 && errno != EINPROGRESS) {
    CloseNow(fmt::format("connecting SCTP: {}", std::strerror(errno)));
    return;
  }
}

void Connection::ProcessSctp() {
  sctp_pending_ = false;
  if (Closed() || sctp_ == nullptr) return;
  if (receive_buffer_.empty()) receive_buffer_.resize(64 * 1024);
  // Held back: what arrives waits in SCTP's receive buffer, whose window
  // closes on the peer once full.
  while (!Closed() && (receiving_.load() || !channel_open_)) {
    struct sctp_rcvinfo info {};
    socklen_t info_length = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    ssize_t n = usrsctp_recvv(sctp_, receive_buffer_.data(), receive_buffer_.size(), nullptr, nullptr, &info,
                              &info_length, &info_type, &flags);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) break;
      CloseNow(fmt::format("SCTP receive failed: {}", std::strerror(errno)));
      return;
    }
    if (n == 0) {
      CloseNow("SCTP association closed");
      return;
    }
    std::string_view chunk(receive_buffer_.data(), static_cast<size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      OnSctpNotification(chunk.data(), chunk.size());
      continue;
    }
    // Checked before appending, so reassembly_ never outgrows the limit. With a limit of 1000 and
    // 600 bytes held, a chunk of 400 passes and one of 401 closes the connection.
    if (reassembly_.size() + chunk.size() > config_.max_message_size) {
      CloseNow(fmt::format("the peer sent a message larger than {} bytes", config_.max_message_size));
      return;
    }
    // A message larger than the 64 KiB buffer comes in pieces, and only the last has MSG_EOR. With
    // full reads, 150000 bytes arrive as 65536, 65536 and 18928; the third completes the message.
    if (!(flags & MSG_EOR) || !reassembly_.empty()) {
      reassembly_.append(chunk);
      if (!(flags & MSG_EOR)) continue;
      std::string whole = std::move(reassembly_);
      reassembly_.clear();
      OnSctpMessage(info.rcv_sid, ntohl(info.rcv_ppid), whole);
    } else {
      // A message that fits one read is passed on without a copy, as a view that holds only until
      // the next read overwrites the buffer.
      OnSctpMessage(info.rcv_sid, ntohl(info.rcv_ppid), chunk);
    }
  }
  // Picks up messages that an earlier Flush left queued when SCTP's send buffer was full.
  Flush();
}

void Connection::OnSctpNotification(const char* data, size_t length) {
  if (length < 8) return;
  const auto* n = reinterpret_cast<const union sctp_notification*>(data);
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (length < sizeof(struct sctp_assoc_change)) return;
      uint16_t state = n->sn_assoc_change.sac_state;
      if (state == SCTP_COMM_UP) {
        // A repeated report must not open the channel twice.
        if (sctp_up_) return;
        sctp_up_ = true;
        // The answerer sends no open; it takes its stream id from the offerer's.
        if (offerer_) OpenChannel();
      } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        CloseNow("SCTP association lost");
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& e = n->sn_strreset_event;
      size_t count = (std::min<size_t>(e.strreset_length, length) - sizeof e) / sizeof(uint16_t);
      // Only a reset of the peer's sending side counts, and only once a channel has a stream id.
      if (!(e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) || !sid_) break;
      for (size_t i = 0; i < count; ++i)
        if (e.strreset_stream_list[i] == *sid_) {
          CloseNow("the peer closed the data channel");
          return;
        }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      CloseNow("the peer shut SCTP down");
      break;
    default:
      break;
  }
}

}  // namespace brindlemo::webrtc
