// Connections made by the WebRTC factory, signalled directly between two
// of them in a network namespace where loopback is the only address: they
// open when the factory keeps every remote candidate, and never open when
// it keeps only routable ones (each side then has nothing to check).

#include "webtorrent/webrtc_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "e2e/test_process.h"
#include "support/eventually.h"

namespace brindlemo::webtorrent {
namespace {

using namespace std::chrono_literals;

// What one connection reported; shared with its handlers, which may still
// run on the loop after the test let go of the connection.
struct Seen {
  std::mutex mu;
  std::optional<std::string> sdp;  // guarded by mu
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};

  std::optional<std::string> Sdp() {
    std::lock_guard lock(mu);
    return sdp;
  }
};

PeerConnection::Handlers Recording(const std::shared_ptr<Seen>& seen) {
  PeerConnection::Handlers h;
  h.on_local_description = [seen](Result<std::string> sdp) {
    std::lock_guard lock(seen->mu);
    seen->sdp = sdp.ok() ? *sdp : "";
  };
  h.on_channel_open = [seen](std::shared_ptr<DataChannel>) { ++seen->opened; };
  h.on_closed = [seen] { ++seen->closed; };
  return h;
}

TEST(WebRtcFactory, RoutableOnlyConnectionsIgnoreLoopbackCandidates) {
  if (!testing::EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
  auto loop = webrtc::EventLoop::Start();
  ASSERT_TRUE(loop.ok()) << loop.error().Text();
  struct Case {
    const char* name;
    RemoteCandidates remote;
    bool opens;
  };
  const Case cases[] = {{"every candidate", RemoteCandidates::kAny, true},
                        {"routable only", RemoteCandidates::kRoutable, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::PeerConnectionConfig config;
    // Long enough for ICE on a loaded machine, short enough to wait out.
    config.open_timeout = 8s;
    WebRtcFactory factory(**loop, config, c.remote);
    auto offerSeen = std::make_shared<Seen>();
    auto answerSeen = std::make_shared<Seen>();
    auto offerer = factory.Create(Role::kOffer, Recording(offerSeen));
    ASSERT_TRUE(offerer.ok()) << offerer.error().Text();
    ASSERT_TRUE(brindlemo::testing::Eventually([&] { return offerSeen->Sdp().has_value(); }, 20s));
    ASSERT_NE(offerSeen->Sdp()->find("a=candidate:"), std::string::npos) << *offerSeen->Sdp();
    auto answerer = factory.Create(Role::kAnswer, Recording(answerSeen));
    ASSERT_TRUE(answerer.ok()) << answerer.error().Text();
    ASSERT_TRUE((*answerer)->SetRemoteDescription(*offerSeen->Sdp()).ok());
    ASSERT_TRUE(brindlemo::testing::Eventually([&] { return answerSeen->Sdp().has_value(); }, 20s));
    ASSERT_FALSE(answerSeen->Sdp()->empty());
    EXPECT_TRUE((*offerer)->SetRemoteDescription(*answerSeen->Sdp()).ok());

    if (c.opens) {
      EXPECT_TRUE(brindlemo::testing::Eventually([&] { return offerSeen->opened + answerSeen->opened == 2; }, 30s));
    } else {
      EXPECT_TRUE(brindlemo::testing::Eventually([&] { return offerSeen->closed + answerSeen->closed == 2; }, 30s));
      EXPECT_EQ(offerSeen->opened + answerSeen->opened, 0);
    }
    (*offerer)->Close();
    (*answerer)->Close();
  }
}

}  // namespace
}  // namespace brindlemo::webtorrent
