#include "webrtc/datagram_batch.h"

#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>

#include <algorithm>
#include <cstring>

namespace brindlemo::webrtc {
namespace {

struct BatchSource {
  GSource source;
  DatagramBatch* batch;
};

}  // namespace

DatagramBatch::DatagramBatch(GMainContext* context) {
  // No prepare or check: the source is ready exactly when its ready time
  // says so.
  static GSourceFuncs funcs = {nullptr, nullptr, Dispatch, nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(BatchSource));
  reinterpret_cast<BatchSource*>(source_)->batch = this;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_attach(source_, context);
}

DatagramBatch::~DatagramBatch() {
  // A stopped loop may have taken its sources down already.
  if (!g_source_is_destroyed(source_)) g_source_destroy(source_);
  g_source_unref(source_);
}

void DatagramBatch::Target(int fd, const sockaddr* peer, socklen_t peer_length) {
  if (count_ > 0) SendNow();
  if (fd < 0 || peer_length > sizeof peer_) {
    fd_ = -1;
    return;
  }
  fd_ = fd;
  std::memcpy(&peer_, peer, peer_length);
  peer_length_ = peer_length;
}

bool DatagramBatch::Add(const char* data, size_t length) {
  if (fd_ < 0 || length > kMaxDatagram) return false;
  std::memcpy(bytes_.data() + count_ * kMaxDatagram, data, length);
  lengths_[count_++] = length;
  if (count_ == kMaxCount) {
    SendNow();
  } else if (count_ == 1) {
    g_source_set_ready_time(source_, 0);
  }
  return true;
}

void DatagramBatch::SendNow() {
  if (count_ == 0) return;
  Sent sent;
  iovec parts[kMaxCount];
  mmsghdr messages[kMaxCount];
  union Control {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
  } controls[kMaxCount];
  // Each message's first datagram; one past the last message's end.
  size_t starts[kMaxCount + 1];
  for (size_t i = 0; i < count_; ++i) parts[i] = {bytes_.data() + i * kMaxDatagram, lengths_[i]};

  size_t first = 0;  // the first datagram not yet handed to the kernel
  while (first < count_) {
    // Messages from `first` on. With segmentation, one message carries a
    // run of equal datagrams (the last may be shorter), which the kernel
    // splits late into separate datagrams on the wire.
    size_t count = 0;
    for (size_t i = first; i < count_; ++count) {
      size_t begin = i, size = lengths_[i], total = size;
      ++i;
      while (segmenting_ && i < count_ && lengths_[i - 1] == size && lengths_[i] <= size &&
             i - begin < kMaxSegments && total + lengths_[i] <= kMaxSegmentedBytes)
        total += lengths_[i++];
      starts[count] = begin;
      starts[count + 1] = i;
      mmsghdr& m = messages[count];
      m = {};
      m.msg_hdr.msg_name = &peer_;
      m.msg_hdr.msg_namelen = peer_length_;
      m.msg_hdr.msg_iov = &parts[begin];
      m.msg_hdr.msg_iovlen = i - begin;
      if (i - begin > 1) {
        m.msg_hdr.msg_control = controls[count].bytes;
        m.msg_hdr.msg_controllen = sizeof controls[count].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        auto segment = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
    }
    size_t done = 0;
    while (done < count) {
      int n = ::sendmmsg(fd_, messages + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
      if (n > 0) {
        for (size_t m = done; m < done + static_cast<size_t>(n); ++m)
          for (size_t d = starts[m]; d < starts[m + 1]; ++d) {
            sent.bytes += lengths_[d];
            ++sent.datagrams;
          }
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      break;
    }
    if (done == count) break;
    bool refused = errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP;
    if (segmenting_ && refused && starts[done + 1] - starts[done] > 1) {
      // This path cannot segment (an old kernel, a device without
      // checksum offload): from here on, one datagram per message.
      segmenting_ = false;
      first = starts[done];
      continue;
    }
    // Full socket buffer or a transient route error: the rest is lost, as
    // on the wire; SCTP retransmits.
    break;
  }
  count_ = 0;
  g_source_set_ready_time(source_, -1);
  if (on_sent_ != nullptr) on_sent_(on_sent_data_, sent);
}

gboolean DatagramBatch::Dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<BatchSource*>(source)->batch->SendNow();
  return G_SOURCE_CONTINUE;
}

}  // namespace brindlemo::webrtc
