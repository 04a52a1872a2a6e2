#include <openssl/err.h>
#include <usrsctp.h>

#include "webrtc/connection.h"
#include "webrtc/dtls_identity.h"

namespace brindlemo::webrtc {
namespace {

// Datagram size for DTLS inside UDP (and TURN): safe on any path.
constexpr long kDtlsMtu = 1200;
// DTLS datagrams that arrive before the remote description is applied wait
// here; a handshake's first flight is a few datagrams, so this bound only
// stops a flood.
constexpr size_t kMaxEarlyDatagrams = 32;
constexpr size_t kMaxEarlyBytes = 64 * 1024;

std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

BIO_METHOD* DatagramBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram");
    return m;
  }();
  return method;
}

}  // namespace

// ---- Datagrams from ICE ----

void Connection::OnDatagram(const char* data, size_t length) {
  if (Closed() || length == 0) return;
  wire_bytes_received_ += length;
  ++packets_received_;
  auto first = static_cast<uint8_t>(data[0]);
  // Demultiplexing by the first byte: 20-63 is DTLS; nothing else is ours.
  if (first < 20 || first > 63) return;
  if (ssl_ == nullptr) {
    if (early_datagrams_.size() < kMaxEarlyDatagrams && early_bytes_ + length <= kMaxEarlyBytes) {
      early_datagrams_.emplace_back(data, length);
      early_bytes_ += length;
    }
    return;
  }
  FeedDtls(data, length);
}

void Connection::FeedEarlyDatagrams() {
  while (!Closed() && !early_datagrams_.empty()) {
    std::string datagram = std::move(early_datagrams_.front());
    early_datagrams_.pop_front();
    FeedDtls(datagram.data(), datagram.size());
  }
  early_bytes_ = 0;
}

// ---- DTLS ----

Status Connection::MakeDtlsSession(SSL_CTX* context) {
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) return Error("making the DTLS session: " + OpenSslErrorText());
  dtls_in_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(dtls_in_, -1);
  BIO_METHOD* method = DatagramBioMethod();
  BIO_meth_set_write(method, BioWrite);
  BIO_meth_set_ctrl(method, BioCtrl);
  BIO* out = BIO_new(method);
  BIO_set_data(out, this);
  BIO_set_init(out, 1);
  SSL_set_bio(ssl_, dtls_in_, out);
  SSL_set_app_data(ssl_, this);
  SSL_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyPeerCertificate);
  SSL_set_mtu(ssl_, kDtlsMtu);
  DTLS_set_link_mtu(ssl_, kDtlsMtu);
  if (dtls_client_) SSL_set_connect_state(ssl_);
  else SSL_set_accept_state(ssl_);
  {
    std::lock_guard lock(stats_mutex_);
    dtls_state_ = "connecting";
  }
  return Ok();
}

int Connection::VerifyPeerCertificate(int, X509_STORE_CTX* store) {
  // Peers present self-signed certificates: only the peer's own one, at
  // depth 0, is checked, and only against the announced fingerprint.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<Connection*>(SSL_get_app_data(ssl));
  const bool matches = self->IsRemoteCertificate(X509_STORE_CTX_get_current_cert(store));
  if (!matches) self->fingerprint_mismatch_ = true;
  return matches ? 1 : 0;
}

bool Connection::IsRemoteCertificate(X509* cert) const {
  if (cert == nullptr || !remote_) return false;
  const std::string fingerprint = CertificateFingerprint(cert);
  return !fingerprint.empty() && fingerprint == remote_->fingerprint;
}

int Connection::BioWrite(BIO* bio, const char* data, int length) {
  return static_cast<Connection*>(BIO_get_data(bio))->WriteDatagram(data, static_cast<size_t>(length));
}

int Connection::WriteDatagram(const char* data, size_t length) {
  if (agent_ == nullptr) return -1;
  // Each DTLS record goes out as one datagram. A full socket drops it, as
  // the network would; SCTP and DTLS retransmit.
  if (handshake_done_ && batch_->Add(data, length)) return static_cast<int>(length);
  gint sent = nice_agent_send(agent_, stream_, 1, static_cast<guint>(length), data);
  if (sent > 0) {
    wire_bytes_sent_ += length;
    ++packets_sent_;
  }
  return static_cast<int>(length);
}

long Connection::BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kDtlsMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

void Connection::FeedDtls(const char* data, size_t length) {
  BIO_write(dtls_in_, data, static_cast<int>(length));
  if (!handshake_done_) ContinueHandshake();
  if (!Closed() && handshake_done_) ReadDtls();
}

void Connection::ContinueHandshake() {
  if (Closed() || ssl_ == nullptr || handshake_done_) return;
  // The client speaks first, once ICE has a working pair; the server waits
  // for the client's hello.
  if (dtls_client_ && !ice_connected_) return;
  handshake_started_ = true;
  int r = SSL_do_handshake(ssl_);
  if (r != 1) {
    int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      {
        std::lock_guard lock(stats_mutex_);
        dtls_state_ = "failed";
      }
      const std::string detail = OpenSslErrorText();
      CloseNow(fingerprint_mismatch_ ? "DTLS certificate does not match the remote fingerprint"
                                     : "DTLS handshake failed: " + detail);
    }
    return;
  }
  // A resumed session skips the check inside the handshake: the session's
  // certificate is checked here.
  X509* peer = SSL_get1_peer_certificate(ssl_);
  const bool matches = IsRemoteCertificate(peer);
  X509_free(peer);
  if (!matches) {
    {
      std::lock_guard lock(stats_mutex_);
      dtls_state_ = "failed";
    }
    CloseNow("DTLS certificate does not match the remote fingerprint");
    return;
  }
  handshake_done_ = true;
  {
    std::lock_guard lock(stats_mutex_);
    dtls_state_ = "connected";
    dtls_cipher_ = SSL_get_cipher_name(ssl_);
  }
  StartSctp();
}

void Connection::ReadDtls() {
  char buffer[16 * 1024 + 512];
  while (!Closed()) {
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) {
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
      CloseNow(err == SSL_ERROR_ZERO_RETURN ? "the peer closed DTLS" : "DTLS read failed: " + OpenSslErrorText());
      return;
    }
    if (sctp_ != nullptr) usrsctp_conninput(reinterpret_cast<void*>(static_cast<uintptr_t>(id_)), buffer, n, 0);
  }
  if (sctp_pending_) ProcessSctp();
}

// ---- SCTP packets out through DTLS ----

int Connection::OnSctpOutput(const void* data, size_t length) {
  if (Closed() || ssl_ == nullptr || !handshake_done_) return -1;
  int n = SSL_write(ssl_, data, static_cast<int>(length));
  if (n <= 0) {
    DeferClose("DTLS write failed: " + OpenSslErrorText());
    return -1;
  }
  return 0;
}

}  // namespace brindlemo::webrtc
