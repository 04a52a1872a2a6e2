#include "webrtc/peer_connection.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

#include "support/log_capture.h"
#include "utils/files.h"
#include "utils/log.h"
#include "webrtc/event_loop.h"
#include "webrtc/peer_harness.h"

namespace brindlemo::webrtc {
namespace {

using testing::DescriptionWait;
using testing::PeerHarness;
using namespace std::chrono_literals;

class WebRtcPeerConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two threads: the two ends of a pair land on different ones, so SCTP
    // timer work crosses threads as it does in the program.
    auto started = EventLoop::Start(2);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    loop_ = std::move(*started);
  }

  // Offer from `offerer`, answer from `answerer`; the answer reaches the
  // offerer after `answer_delay` (signalling through a slow tracker), and
  // `edit_offer` may change the offer on its way (a tampering tracker).
  static void Connect(PeerHarness& offerer, PeerHarness& answerer, std::chrono::milliseconds answer_delay = 0ms,
                      const std::function<void(std::string&)>& edit_offer = nullptr) {
    DescriptionWait offer, answer;
    offerer.pc->CreateOffer(offer.Callback());
    auto offer_sdp = offer.Get();
    ASSERT_TRUE(offer_sdp.ok()) << offer_sdp.error().Text();
    if (edit_offer) edit_offer(*offer_sdp);
    answerer.pc->AcceptOffer(*offer_sdp, answer.Callback());
    auto answer_sdp = answer.Get();
    ASSERT_TRUE(answer_sdp.ok()) << answer_sdp.error().Text();
    std::this_thread::sleep_for(answer_delay);
    auto accepted = offerer.pc->AcceptAnswer(*answer_sdp);
    ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  }

  std::unique_ptr<EventLoop> loop_;
};

// Both sides send 64 MiB at once and check every byte; each side offers in
// one row. The second row hands the answer over late, so the answerer's
// DTLS hello reaches the offerer before it knows the answer.
TEST_F(WebRtcPeerConnection, ExchangesLargeStreamsBothWaysAndCloses) {
  constexpr uint64_t kBytes = 64ull << 20;
  struct Row {
    const char* name;
    bool a_offers;
    std::chrono::milliseconds answer_delay;
  } rows[] = {{"a offers", true, 0ms}, {"b offers, late answer", false, 1500ms}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PeerHarness a(*loop_, {}, 1, kBytes, 2, kBytes);
    PeerHarness b(*loop_, {}, 2, kBytes, 1, kBytes);
    if (row.a_offers) Connect(a, b, row.answer_delay);
    else Connect(b, a, row.answer_delay);
    ASSERT_TRUE(a.WaitOpen()) << a.Snapshot().close_reason;
    ASSERT_TRUE(b.WaitOpen()) << b.Snapshot().close_reason;
    ASSERT_TRUE(a.WaitDone());
    ASSERT_TRUE(b.WaitDone());
    for (auto* side : {&a, &b}) {
      auto s = side->Snapshot();
      EXPECT_EQ(s.mismatch, "");
      EXPECT_EQ(s.received, kBytes);
      EXPECT_FALSE(s.closed) << s.close_reason;
    }

    auto stats = a.pc->Stats();
    EXPECT_EQ(stats["D1"]["type"], "data-channel");
    EXPECT_EQ(stats["D1"]["bytesSent"], kBytes);
    EXPECT_EQ(stats["D1"]["bytesReceived"], kBytes);
    EXPECT_EQ(stats["D1"]["messagesSent"], kBytes / (64 * 1024));
    EXPECT_EQ(stats["T01"]["dtlsState"], "connected");
    std::string pair = stats["T01"].value("selectedCandidatePairId", "");
    ASSERT_TRUE(stats.contains(pair)) << stats.dump();
    EXPECT_EQ(stats[pair]["type"], "candidate-pair");
    EXPECT_GT(stats[pair]["bytesSent"].get<uint64_t>(), kBytes);

    a.pc->Close();
    a.pc->Close();
    ASSERT_TRUE(a.WaitClosed());
    ASSERT_TRUE(b.WaitClosed());
    EXPECT_EQ(a.Snapshot().close_reason, "closed locally");
    EXPECT_EQ(a.Snapshot().close_events, 1);
    EXPECT_EQ(b.Snapshot().close_events, 1);
    EXPECT_EQ(a.pc->State(), PeerConnectionState::Closed);
    EXPECT_FALSE(a.pc->Send("late"));
  }
}

// A receiver that holds back deliveries makes the sender's Send refuse
// once SCTP's windows and our queue are full (so memory stays bounded), and
// after it resumes every byte arrives, in order. Its own sending goes on
// while it holds back (acknowledgements still flow). The second row pauses and
// resumes over and over during the transfer, also in the middle of
// messages SCTP delivers in parts.
TEST_F(WebRtcPeerConnection, PausedReceiverHoldsBackTheSenderAndLosesNothing) {
  constexpr uint64_t kBytes = 32ull << 20, kBack = 8ull << 20;
  for (bool toggling : {false, true}) {
    SCOPED_TRACE(toggling ? "toggling" : "paused from the start");
    PeerHarness a(*loop_, {}, 1, kBytes, 2, kBack);
    PeerHarness b(*loop_, {}, 2, kBack, 1, kBytes);
    b.pc->SetReceiving(false);
    Connect(a, b);
    ASSERT_TRUE(a.WaitOpen()) << a.Snapshot().close_reason;
    ASSERT_TRUE(b.WaitOpen()) << b.Snapshot().close_reason;
    if (!toggling) {
      // Wait until the sender has stopped for two seconds: Send refused.
      uint64_t last = 0;
      auto changed = std::chrono::steady_clock::now();
      for (auto until = changed + 120s; std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        uint64_t sent = a.Snapshot().sent;
        auto now = std::chrono::steady_clock::now();
        if (sent == 0 || sent != last) {
          changed = now;
        } else if (now - changed >= 2s) {
          break;
        }
        last = sent;
      }
      EXPECT_GT(last, 0u);
      EXPECT_LT(last, kBytes / 2);
      EXPECT_GT(a.pc->BufferedAmount(), 0u);
      EXPECT_EQ(b.Snapshot().received, 0u);
      EXPECT_TRUE(a.WaitFor([](const auto& s) { return s.received == s.expect_bytes || s.closed; }));
      EXPECT_EQ(a.Snapshot().received, kBack);
      b.pc->SetReceiving(true);
    } else {
      for (int i = 0; i < 2000 && b.Snapshot().received < kBytes && !b.Snapshot().closed; ++i) {
        b.pc->SetReceiving(true);
        std::this_thread::sleep_for(20ms);
        b.pc->SetReceiving(false);
        std::this_thread::sleep_for(20ms);
      }
      b.pc->SetReceiving(true);
    }
    ASSERT_TRUE(a.WaitDone());
    ASSERT_TRUE(b.WaitDone());
    for (auto* side : {&a, &b}) {
      auto s = side->Snapshot();
      EXPECT_EQ(s.mismatch, "");
      EXPECT_EQ(s.received, side == &a ? kBack : kBytes);
      EXPECT_FALSE(s.closed) << s.close_reason;
    }
  }
}

TEST_F(WebRtcPeerConnection, CarriesTextEmptyAndLargestMessages) {
  PeerHarness a(*loop_, {}, 1, 0, 2, 0);
  PeerHarness b(*loop_, {}, 2, 0, 1, 0);
  Connect(a, b);
  ASSERT_TRUE(a.WaitOpen());
  ASSERT_TRUE(b.WaitOpen());
  EXPECT_EQ(a.pc->MaxMessageSize(), 256u * 1024);
  EXPECT_FALSE(a.pc->Send(std::string(a.pc->MaxMessageSize() + 1, 'x')));
  ASSERT_TRUE(a.pc->Send(std::string(a.pc->MaxMessageSize(), '\0')));
  ASSERT_TRUE(a.pc->Send("", true));
  ASSERT_TRUE(a.pc->Send("", false));
  ASSERT_TRUE(a.pc->Send("hello", false));
  ASSERT_TRUE(b.WaitFor([](const auto& s) { return s.messages_received == 4 || s.closed; }));
  auto s = b.Snapshot();
  EXPECT_EQ(s.last_text, "hello");
  EXPECT_FALSE(s.closed) << s.close_reason;
}

// A peer that ignores our max-message-size (here: its copy of our offer
// was altered to allow more) is closed when a message outgrows the bound,
// however SCTP splits it.
TEST_F(WebRtcPeerConnection, ClosesPeerSendingMessagesAboveOurLimit) {
  PeerConnectionConfig small;
  small.max_message_size = 64 * 1024;
  PeerHarness a(*loop_, small, 1, 0, 2, 0);
  PeerHarness b(*loop_, {}, 2, 0, 1, 0);
  Connect(a, b, 0ms, [](std::string& sdp) {
    auto at = sdp.find("a=max-message-size:65536");
    ASSERT_NE(at, std::string::npos) << sdp;
    sdp.replace(at, 24, "a=max-message-size:262144");
  });
  ASSERT_TRUE(a.WaitOpen());
  ASSERT_TRUE(b.WaitOpen());
  ASSERT_TRUE(b.pc->Send(std::string(64 * 1024, 'x')));
  ASSERT_TRUE(a.WaitFor([](const auto& s) { return s.messages_received == 1 || s.closed; }));
  ASSERT_TRUE(b.pc->Send(std::string(200 * 1024, 'y')));
  ASSERT_TRUE(a.WaitClosed());
  EXPECT_EQ(a.Snapshot().close_reason, "the peer sent a message larger than 65536 bytes");
  EXPECT_EQ(a.Snapshot().messages_received, 1u);
}

TEST_F(WebRtcPeerConnection, RefusesPeerWhoseCertificateDoesNotMatch) {
  PeerConnectionConfig quick;
  quick.open_timeout = 10s;
  PeerHarness a(*loop_, quick, 1, 0, 2, 0);
  PeerHarness b(*loop_, quick, 2, 0, 1, 0);
  Connect(a, b, 0ms, [](std::string& sdp) {
    auto at = sdp.find("a=fingerprint:sha-256 ") + 22;
    sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
  });
  ASSERT_TRUE(b.WaitClosed());
  ASSERT_TRUE(a.WaitClosed());
  EXPECT_EQ(b.Snapshot().close_reason, "DTLS certificate does not match the remote fingerprint");
  // The refusing side's alert ends the other side's handshake at once; it
  // does not wait out its open time-out.
  EXPECT_THAT(a.Snapshot().close_reason, ::testing::HasSubstr("DTLS"));
  EXPECT_FALSE(a.Snapshot().opened);
  EXPECT_FALSE(b.Snapshot().opened);
}

TEST_F(WebRtcPeerConnection, RefusesMalformedAndOversizedDescriptions) {
  PeerHarness offerer(*loop_, {}, 1, 0, 2, 0);
  DescriptionWait offer;
  offerer.pc->CreateOffer(offer.Callback());
  ASSERT_TRUE(offer.Get().ok());
  auto refused = offerer.pc->AcceptAnswer(std::string(100 * 1024, 'v'));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("larger than 65536 bytes"), std::string::npos) << refused.error().Text();
  ASSERT_TRUE(offerer.WaitClosed());

  PeerHarness answerer(*loop_, {}, 1, 0, 2, 0);
  DescriptionWait answer;
  answerer.pc->AcceptOffer("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", answer.Callback());
  auto result = answer.Get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "reading the remote offer: missing ice-ufrag");
  ASSERT_TRUE(answerer.WaitClosed());
  EXPECT_EQ(answerer.Snapshot().close_reason, result.error().Text());
}

// A connection never answered closes at its open time-out; one closed in
// the middle of its handshakes closes once and cleanly.
TEST_F(WebRtcPeerConnection, ClosesWhenNotOpenInTimeAndWhenClosedMidHandshake) {
  PeerConnectionConfig quick;
  quick.open_timeout = 1s;
  PeerHarness lonely(*loop_, quick, 1, 0, 2, 0);
  DescriptionWait offer;
  lonely.pc->CreateOffer(offer.Callback());
  ASSERT_TRUE(offer.Get().ok());
  ASSERT_TRUE(lonely.WaitClosed(30s));
  EXPECT_EQ(lonely.Snapshot().close_reason, "not open within 1 s");

  for (int i = 0; i < 5; ++i) {
    PeerHarness a(*loop_, {}, 1, 0, 2, 0);
    PeerHarness b(*loop_, {}, 2, 0, 1, 0);
    DescriptionWait o, an;
    a.pc->CreateOffer(o.Callback());
    auto sdp = o.Get();
    ASSERT_TRUE(sdp.ok());
    b.pc->AcceptOffer(*sdp, an.Callback());
    auto answer = an.Get();
    ASSERT_TRUE(answer.ok());
    ASSERT_TRUE(a.pc->AcceptAnswer(*answer).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 20));
    (i % 2 ? a : b).pc->Close();
    (i % 2 ? a : b).pc->Close();
    ASSERT_TRUE((i % 2 ? a : b).WaitClosed());
    EXPECT_EQ((i % 2 ? a : b).Snapshot().close_events, 1);
  }
  // Every connection, closed or dropped by its last handle, is freed.
  lonely.pc.reset();
  for (int i = 0; i < 200 && loop_->ConnectionCount() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(loop_->ConnectionCount(), 0u);
}

// A TURN server on loopback (coturn), long-term credentials; both sides
// relay-only, over UDP and over TCP to the server.
class TurnServer {
 public:
  static Result<std::unique_ptr<TurnServer>> Start(const std::string& user, const std::string& password) {
    auto binary = utils::FindExecutable("turnserver");
    if (!binary.ok()) return Wrap("coturn is not installed", binary.error());
    std::mt19937 rng(std::random_device{}());
    int port = 20000 + static_cast<int>(rng() % 20000);
    auto server = std::unique_ptr<TurnServer>(new TurnServer);
    server->port_ = port;
    std::string relay_min = std::to_string(port + 1), relay_max = std::to_string(port + 200);
    std::vector<std::string> args = {*binary,
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port),
                                     "--min-port=" + relay_min,
                                     "--max-port=" + relay_max,
                                     "--lt-cred-mech",
                                     "--user=" + user + ":" + password,
                                     "--realm=brindlemo.test",
                                     "--allow-loopback-peers",
                                     "--no-cli",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--log-file=stdout",
                                     "--simple-log"};
    server->pid_ = ::fork();
    if (server->pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Ready once its TCP listener takes a connection.
    for (int i = 0; i < 100; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return server;
      if (::waitpid(server->pid_, nullptr, WNOHANG) == server->pid_) {
        server->pid_ = -1;
        return Error("turnserver exited at start");
      }
      std::this_thread::sleep_for(100ms);
    }
    return Error("turnserver did not start listening");
  }
  ~TurnServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int Port() const { return port_; }

 private:
  TurnServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(WebRtcPeerConnection, ConnectsRelayOnlyThroughTurnOverUdpAndTcp) {
  auto turn = TurnServer::Start("peer", "s3cret-credential");
  ASSERT_TRUE(turn.ok()) << turn.error().Text();
  constexpr uint64_t kBytes = 4 << 20;
  for (std::string transport : {"", "?transport=tcp"}) {
    SCOPED_TRACE(transport.empty() ? "udp" : "tcp");
    PeerConnectionConfig config;
    config.relay_only = true;
    config.ice_servers = {{{"turn:127.0.0.1:" + std::to_string((*turn)->Port()) + transport}, "peer",
                           "s3cret-credential"}};
    PeerHarness a(*loop_, config, 1, kBytes, 2, kBytes);
    PeerHarness b(*loop_, config, 2, kBytes, 1, kBytes);
    Connect(a, b);
    ASSERT_TRUE(a.WaitOpen()) << a.Snapshot().close_reason;
    ASSERT_TRUE(b.WaitOpen()) << b.Snapshot().close_reason;
    ASSERT_TRUE(a.WaitDone());
    ASSERT_TRUE(b.WaitDone());
    EXPECT_EQ(a.Snapshot().mismatch, "");
    EXPECT_EQ(b.Snapshot().mismatch, "");
    auto stats = a.pc->Stats();
    std::string pair = stats["T01"].value("selectedCandidatePairId", "");
    ASSERT_TRUE(stats.contains(pair)) << stats.dump();
    EXPECT_EQ(stats[stats[pair]["localCandidateId"].get<std::string>()]["candidateType"], "relay") << stats.dump();
  }
}

// A TURN server that does not answer, a STUN name that cannot be resolved
// and a TURN name that cannot either cost only their candidates: the
// connection still opens on host candidates. The logs, at every level,
// never show the TURN credential.
TEST_F(WebRtcPeerConnection, UnreachableServersDegradeToHostCandidates) {
  auto capture = std::make_shared<::brindlemo::testing::LogCapture>();
  auto previous = utils::StandardLogger();
  auto logger = std::make_shared<utils::Logger>(utils::Level::Trace);
  logger->SetOutput(nullptr);
  logger->AddHook(capture);
  utils::SetStandardLogger(logger);

  PeerConnectionConfig config;
  config.resolve_timeout = 2s;
  config.ice_servers = {{{"stun:stun.invalid:19302"}, "", ""},
                        {{"turn:127.0.0.1:9", "turn:127.0.0.1:9?transport=tcp", "turn:turn.invalid:3478"},
                         "user",
                         "cred-5e3f9a1b"}};
  {
    PeerHarness a(*loop_, config, 1, 1000, 2, 1000);
    PeerHarness b(*loop_, config, 2, 1000, 1, 1000);
    Connect(a, b);
    ASSERT_TRUE(a.WaitOpen()) << a.Snapshot().close_reason;
    ASSERT_TRUE(b.WaitDone());
    EXPECT_EQ(b.Snapshot().mismatch, "");
    a.pc->Close();
    ASSERT_TRUE(b.WaitClosed());
  }
  utils::SetStandardLogger(previous);
  EXPECT_TRUE(capture->Contains("turn.invalid")) << capture->All();
  EXPECT_FALSE(capture->Contains("cred-5e3f9a1b")) << capture->All();
}

}  // namespace
}  // namespace brindlemo::webrtc
