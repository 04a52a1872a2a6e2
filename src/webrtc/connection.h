#pragma once
// One peer connection's machinery: ICE agent, DTLS session, SCTP socket and
// the data channel on it. Not part of the layer's interface: callers hold a
// PeerConnection handle (peer_connection.h) that forwards here.
//
// The work is spread over one file per layer: connection.cpp (signalling,
// the loop's tick and closing), connection_ice.cpp (servers, gathering and
// the agent's events), connection_dtls.cpp (datagrams in and out, the
// handshake), connection_sctp.cpp (the association), connection_channel.cpp
// (the data channel's open handshake and messages) and connection_stats.cpp.
//
// Public methods are safe from any thread and post their work to the
// connection's loop thread; everything else runs on that thread only. Owned
// by its thread's table (and by handles) until it closes.

#include <nice/agent.h>
#include <openssl/ssl.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/datagram_batch.h"
#include "webrtc/ice_server_url.h"
#include "webrtc/loop_core.h"
#include "webrtc/peer_connection.h"
#include "webrtc/sdp.h"

struct socket;

namespace brindlemo::webrtc {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<LoopThread> loop, uint64_t id, PeerConnectionConfig config,
             PeerConnectionCallbacks callbacks);
  ~Connection();

  // Any thread.
  void CreateOffer(PeerConnection::DescriptionCallback done);
  void AcceptOffer(std::string offer, PeerConnection::DescriptionCallback done);
  Status AcceptAnswer(std::string_view answer);
  bool Send(std::string_view data, bool binary);
  size_t BufferedAmount() const { return buffered_.load(); }
  size_t MaxMessageSize() const { return max_message_size_.load(); }
  void SetReceiving(bool on);
  void Close();
  PeerConnectionState State() const { return state_.load(); }
  nlohmann::json Stats() const;

  // Loop thread: the loop's 10 ms tick and the SCTP stack's callbacks.
  void OnTick();
  int OnSctpOutput(const void* data, size_t length);
  void MarkSctpPending() { sctp_pending_ = true; }
  void ProcessSctp();
  void CloseNow(const std::string& reason);
  uint64_t Id() const { return id_; }

 private:
  struct ResolvedServer {
    IceServerUrl url;
    std::string address;
    const IceServer* server;
  };
  struct Outgoing {
    std::string data;
    uint32_t ppid;
  };

  // Our SCTP port, as our descriptions announce it.
  static constexpr uint16_t kSctpPort = 5000;

  bool Closed() const { return state_.load() == PeerConnectionState::Closed; }

  // Signalling (connection.cpp).
  void Start(bool controlling);
  void OpenTimedOut();
  void OnGatheringDone();
  Status ApplyRemote(const SessionDescription& remote);
  void DeferClose(std::string reason);

  // ICE (connection_ice.cpp).
  void ResolveServers();
  void OnResolved(size_t index, std::string address);
  void Gather();
  // Hands the remote ICE credentials and candidates to the agent.
  void SetRemoteCandidates(const SessionDescription& remote);
  void OnComponentState(guint state);
  void OnSelectedPair(NiceCandidate* local, NiceCandidate* remote);
  static void OnNiceRecv(NiceAgent*, guint, guint, guint length, gchar* data, gpointer self);
  static void OnNiceGatheringDone(NiceAgent*, guint, gpointer self);
  static void OnNiceState(NiceAgent*, guint, guint, guint state, gpointer self);
  static void OnNicePair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote, gpointer self);

  // DTLS (connection_dtls.cpp).
  void OnDatagram(const char* data, size_t length);
  // Feeds the DTLS datagrams that arrived before the session was made.
  void FeedEarlyDatagrams();
  // The DTLS session in our role; its records leave through ICE.
  Status MakeDtlsSession(SSL_CTX* context);
  void FeedDtls(const char* data, size_t length);
  void ContinueHandshake();
  void ReadDtls();
  int WriteDatagram(const char* data, size_t length);
  static int BioWrite(BIO* bio, const char* data, int length);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);
  // Checks the peer's certificate against the fingerprint of its
  // description during the handshake, so a mismatch ends it with an alert
  // that the peer acts on at once.
  static int VerifyPeerCertificate(int preverified, X509_STORE_CTX* store);
  // Whether `cert` has the fingerprint the remote description announced.
  bool IsRemoteCertificate(X509* cert) const;

  // SCTP (connection_sctp.cpp).
  void StartSctp();
  void OnSctpNotification(const char* data, size_t length);

  // The data channel (connection_channel.cpp).
  // The offerer's data-channel open, once the association is up.
  void OpenChannel();
  void OnSctpMessage(uint16_t sid, uint32_t ppid, std::string_view data);
  void OnChannelOpen();
  int SendRaw(uint16_t sid, uint32_t ppid, std::string_view data);
  void Flush();

  const std::shared_ptr<LoopThread> loop_;
  const uint64_t id_;
  const PeerConnectionConfig config_;

  // Loop thread only.
  PeerConnectionCallbacks callbacks_;
  PeerConnection::DescriptionCallback description_done_;
  bool offerer_ = false;
  bool started_ = false;
  std::optional<SessionDescription> remote_;
  std::vector<ResolvedServer> servers_;
  size_t resolves_pending_ = 0;
  GCancellable* resolving_ = nullptr;
  GSource* resolve_timer_ = nullptr;
  GSource* open_timer_ = nullptr;
  bool gathering_started_ = false;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  bool ice_connected_ = false;
  // Data-phase datagrams on a plain UDP pair; handshake datagrams and TURN
  // pairs go through the agent.
  std::unique_ptr<DatagramBatch> batch_;
  SSL* ssl_ = nullptr;
  BIO* dtls_in_ = nullptr;
  bool dtls_client_ = false;
  bool handshake_started_ = false;
  bool handshake_done_ = false;
  // Set when the certificate the peer presented failed the remote
  // description's fingerprint.
  bool fingerprint_mismatch_ = false;
  std::deque<std::string> early_datagrams_;
  size_t early_bytes_ = 0;
  struct socket* sctp_ = nullptr;
  bool sctp_pending_ = false;
  bool sctp_up_ = false;
  std::optional<uint16_t> sid_;
  bool channel_open_ = false;
  std::string reassembly_;
  std::string receive_buffer_;

  std::atomic<PeerConnectionState> state_{PeerConnectionState::New};
  std::atomic<size_t> max_message_size_{0};
  std::atomic<size_t> buffered_{0};
  // False while the owner holds back deliveries (SetReceiving).
  std::atomic<bool> receiving_{true};

  // Messages queued by Send, taken by the loop thread; guarded by send_mutex_.
  std::mutex send_mutex_;
  std::deque<Outgoing> queue_;
  bool flush_posted_ = false;
  bool want_low_ = false;

  // Counters where the bytes pass; written on the loop thread.
  std::atomic<uint64_t> messages_sent_{0}, bytes_sent_{0}, messages_received_{0}, bytes_received_{0};
  std::atomic<uint64_t> wire_bytes_sent_{0}, wire_bytes_received_{0}, packets_sent_{0}, packets_received_{0};
  // Facts for the statistics report; guarded by stats_mutex_.
  mutable std::mutex stats_mutex_;
  nlohmann::json local_candidate_, remote_candidate_;
  std::string dtls_state_ = "new";
  std::string dtls_cipher_;
};

}  // namespace brindlemo::webrtc
