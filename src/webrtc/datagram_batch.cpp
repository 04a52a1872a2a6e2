#include "webrtc/datagram_batch.h"

#include <sys/uio.h>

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
  for (size_t i = 0; i < count_; ++i) {
    parts[i] = {bytes_.data() + i * kMaxDatagram, lengths_[i]};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &peer_;
    messages[i].msg_hdr.msg_namelen = peer_length_;
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < count_) {
    int n = ::sendmmsg(fd_, messages + done, static_cast<unsigned>(count_ - done), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Full socket buffer or a transient route error: the rest is lost, as
      // on the wire; SCTP retransmits.
      break;
    }
    for (int i = 0; i < n; ++i) sent.bytes += lengths_[done + static_cast<size_t>(i)];
    done += static_cast<size_t>(n);
    sent.datagrams += static_cast<uint64_t>(n);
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
