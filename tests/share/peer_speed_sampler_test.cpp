#include "client/share/peer_speed_sampler.h"

#include <gtest/gtest.h>

#include <limits>

namespace brindlemo::client {
namespace {

torrentclient::PeerInfo Conn(const std::string& id, uint16_t port, int64_t up, int64_t down) {
  torrentclient::PeerInfo p;
  p.peer_id = id;
  p.transport = "tcp";
  p.ip = "127.0.0.1";
  p.port = port;
  p.payload_uploaded = up;
  p.payload_downloaded = down;
  return p;
}

const std::string kPeerA = "brndAAAAAAAAAAAAAAAA";
const std::string kPeerB = "brndBBBBBBBBBBBBBBBB";

class PeerSpeedSamplerTest : public ::testing::Test {
 protected:
  FakeClock clock;
  PeerSpeedSampler sampler{clock};
};

TEST_F(PeerSpeedSamplerTest, FirstSampleIsZeroThenDifferencesPerSecond) {
  auto up = sampler.MeasureUploadSpeeds({Conn(kPeerA, 1, 5000, 7000)}, std::nullopt);
  auto down = sampler.MeasureDownloadSpeeds({Conn(kPeerA, 1, 5000, 7000)});
  EXPECT_EQ(up, (PeerSpeeds{{kPeerA, 0}}));
  EXPECT_EQ(down, (PeerSpeeds{{kPeerA, 0}}));

  clock.Advance(1s);
  up = sampler.MeasureUploadSpeeds({Conn(kPeerA, 1, 6000, 8000)}, std::nullopt);
  down = sampler.MeasureDownloadSpeeds({Conn(kPeerA, 1, 6000, 8000)});
  // Raw upload speed 1000, smoothed from nothing: 0.1 x 1000.
  EXPECT_EQ(up, (PeerSpeeds{{kPeerA, 100}}));
  EXPECT_EQ(down, (PeerSpeeds{{kPeerA, 1000}}));

  // Fractional seconds count: 3000 bytes in 1.5 s is 2000/s raw; smoothed
  // 0.9 x 100 + 0.1 x 2000 = 290.
  clock.Advance(1500ms);
  up = sampler.MeasureUploadSpeeds({Conn(kPeerA, 1, 9000, 8000)}, std::nullopt);
  EXPECT_EQ(up, (PeerSpeeds{{kPeerA, 290}}));
}

TEST_F(PeerSpeedSamplerTest, ResultsAreReusedWithin900ms) {
  sampler.MeasureUploadSpeeds({Conn(kPeerA, 1, 0, 0)}, std::nullopt);
  sampler.MeasureDownloadSpeeds({Conn(kPeerA, 1, 0, 0)});
  clock.Advance(1s);
  EXPECT_EQ(sampler.MeasureUploadSpeeds({Conn(kPeerA, 1, 1000, 0)}, std::nullopt)[kPeerA], 100);
  EXPECT_EQ(sampler.MeasureDownloadSpeeds({Conn(kPeerA, 1, 0, 1000)})[kPeerA], 1000);

  // 800 ms later the counters jumped, yet nothing is read: same speeds.
  clock.Advance(800ms);
  EXPECT_EQ(sampler.MeasureUploadSpeeds({Conn(kPeerA, 1, 999999, 0)}, std::nullopt)[kPeerA], 100);
  EXPECT_EQ(sampler.MeasureDownloadSpeeds({Conn(kPeerA, 1, 0, 999999)})[kPeerA], 1000);

  // Another 800 ms: the upload result (set 1.6 s ago) expired and is
  // recomputed against the sample of 1.6 s ago; the download result was
  // handed out again 800 ms ago and so is reused once more.
  clock.Advance(800ms);
  EXPECT_EQ(sampler.MeasureUploadSpeeds({Conn(kPeerA, 1, 1000 + 1600, 0)}, std::nullopt)[kPeerA],
            static_cast<int64_t>(0.9 * 100 + 0.1 * 1000));
  EXPECT_EQ(sampler.MeasureDownloadSpeeds({Conn(kPeerA, 1, 0, 5000000)})[kPeerA], 1000);
}

TEST_F(PeerSpeedSamplerTest, ConnectionsOfOnePeerAddUpAndNeverGoNegative) {
  sampler.MeasureDownloadSpeeds({Conn(kPeerA, 1, 0, 100), Conn(kPeerA, 2, 0, 5000), Conn(kPeerB, 3, 0, 9000)});
  clock.Advance(1s);
  auto down =
      sampler.MeasureDownloadSpeeds({Conn(kPeerA, 1, 0, 400), Conn(kPeerA, 2, 0, 5500), Conn(kPeerB, 3, 0, 10)});
  EXPECT_EQ(down, (PeerSpeeds{{kPeerA, 800}, {kPeerB, 0}}));
}

TEST_F(PeerSpeedSamplerTest, WebRtcOutboundBytesCountOnlyWhenGiven) {
  auto report = [](int64_t video, int64_t inbound) {
    return R"({"a":{"type":"outbound-rtp","bytesSent":)" + std::to_string(video) +
           R"(},"b":{"type":"inbound-rtp","bytesSent":)" + std::to_string(inbound) +
           R"(},"c":{"type":"outbound-rtp","bytesSent":50}})";
  };
  torrentclient::WebRtcPeerConnStats stats{{"wss://tracker", {{"rtc-1", report(1000, 7)}, {"rtc-2", ""}}}};
  auto first = sampler.MeasureUploadSpeeds({Conn(kPeerA, 1, 0, 0)}, stats);
  EXPECT_EQ(first, (PeerSpeeds{{kPeerA, 0}, {"rtc-1", 0}, {"rtc-2", 0}}));

  clock.Advance(1s);
  stats["wss://tracker"]["rtc-1"] = report(11000, 99999);
  auto second = sampler.MeasureUploadSpeeds({Conn(kPeerA, 1, 0, 0)}, stats);
  EXPECT_EQ(second.at("rtc-1"), 1000);  // 10000/s raw, smoothed x 0.1

  // A report that lost an entry: the sum went down, speed 0 not negative.
  clock.Advance(1s);
  stats["wss://tracker"]["rtc-1"] = R"({"a":{"type":"outbound-rtp","bytesSent":10}})";
  auto third = sampler.MeasureUploadSpeeds({}, stats);
  EXPECT_EQ(third.at("rtc-1"), 900);  // 0.9 x 1000 + 0.1 x 0

  // Without statistics only the engine connections are measured.
  clock.Advance(1s);
  auto plain = sampler.MeasureUploadSpeeds({Conn(kPeerA, 1, 0, 0)}, std::nullopt);
  EXPECT_EQ(plain.size(), 1u);
  EXPECT_TRUE(plain.count(kPeerA));
}

TEST(PeerSpeedSamplerReportTest, OutboundBytesSent) {
  EXPECT_EQ(PeerSpeedSampler::OutboundBytesSent(""), 0);
  EXPECT_EQ(PeerSpeedSampler::OutboundBytesSent("not json"), 0);
  EXPECT_EQ(PeerSpeedSampler::OutboundBytesSent(R"([{"type":"outbound-rtp","bytesSent":5},{"type":"x"}])"), 5);
  // Numbers an integer cannot hold, negative counts and sums past the
  // largest count are skipped or capped, never undefined.
  EXPECT_EQ(PeerSpeedSampler::OutboundBytesSent(
                R"({"a":{"type":"outbound-rtp","bytesSent":3e20},"b":{"type":"outbound-rtp","bytesSent":-4},)"
                R"("c":{"type":"outbound-rtp","bytesSent":7}})"),
            7);
  EXPECT_EQ(PeerSpeedSampler::OutboundBytesSent(R"([{"type":"outbound-rtp","bytesSent":9223372036854775807},)"
                                                R"({"type":"outbound-rtp","bytesSent":1}])"),
            std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace brindlemo::client
