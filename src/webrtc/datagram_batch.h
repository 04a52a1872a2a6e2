#pragma once
// Outgoing datagrams of one connection's data phase, gathered and handed to
// the kernel together instead of one system call each: runs of equal
// datagrams as one segmented send (UDP_SEGMENT) where the kernel and path
// allow it, all of it in one sendmmsg.
//
// Used only while the selected ICE pair is a plain UDP one (no TURN
// framing): the datagrams go out of the pair's own socket to the pair's
// remote address, exactly as the ICE agent would send them. What is added
// during one turn of the loop leaves at the end of that turn (or earlier,
// once a batch is full). Loop thread only.

#include <glib.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brindlemo::webrtc {

class DatagramBatch {
 public:
  // `context` is the owner's loop, where the end-of-turn send runs.
  explicit DatagramBatch(GMainContext* context);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Sends through `fd` to `peer` from now on; a negative fd turns the
  // batch off (what is pending is sent first).
  void Target(int fd, const sockaddr* peer, socklen_t peer_length);

  // Queues one datagram (at most kMaxDatagram bytes). Returns false when
  // the batch is off or the datagram too large, and the caller sends it.
  bool Add(const char* data, size_t length);
  // Sends what is queued now. A full socket drops the rest, as the network
  // would.
  void SendNow();

  // What the kernel took of each send, for the owner's counters.
  struct Sent {
    uint64_t bytes = 0;
    uint64_t datagrams = 0;
  };
  void OnSent(void (*callback)(void* data, Sent sent), void* data) {
    on_sent_ = callback;
    on_sent_data_ = data;
  }

  static constexpr size_t kMaxDatagram = 1500;
  static constexpr size_t kMaxCount = 64;
  // The kernel's bounds on one segmented send.
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxSegmentedBytes = 60000;

 private:
  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer);

  int fd_ = -1;
  sockaddr_storage peer_{};
  socklen_t peer_length_ = 0;
  bool segmenting_ = true;  // until the kernel refuses it
  std::vector<char> bytes_ = std::vector<char>(kMaxDatagram * kMaxCount);
  size_t lengths_[kMaxCount] = {};
  size_t count_ = 0;
  GSource* source_ = nullptr;
  void (*on_sent_)(void*, Sent) = nullptr;
  void* on_sent_data_ = nullptr;
};

}  // namespace brindlemo::webrtc
