// The tracker client against the real WebSocket tracker server that
// browsers use (npm bittorrent-tracker), started on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "support/eventually.h"
#include "support/fake_rtc.h"
#include "support/real_ws_tracker.h"
#include "webtorrent/ws_tracker_client.h"

namespace brindlemo::webtorrent {
namespace {

using testing::Eventually;
using std::chrono::milliseconds;
using testing::FakePeerConnectionFactory;

class QuietTorrent : public TrackerTorrent {
 public:
  AnnounceStatus Status() const override { return {0, 0, 100}; }
  void OnPeerChannel(const std::string&, Role, std::shared_ptr<PeerConnection>,
                     std::shared_ptr<DataChannel>) override {}
};

TEST(WsTrackerRealServer, OffersAndAnswersTravelBetweenTwoClients) {
  testing::RealWsTracker server;
  if (!server.ok()) GTEST_FAIL() << server.Error();
  const std::string url = server.Url();

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  FakePeerConnectionFactory seeder_rtc, leecher_rtc;
  const std::string info_hash(20, '\xa5');
  auto seeder = WsTrackerClient::Create(io, url, "brndSEEDERSEEDERSEED", seeder_rtc, {});
  auto leecher = WsTrackerClient::Create(io, url, "brndLEECHERLEECHERLE", leecher_rtc, {});
  seeder->AddTorrent(info_hash, std::make_shared<QuietTorrent>());
  // The tracker hands offers only to peers already in the swarm: the
  // seeder must be in before the leecher announces.
  ASSERT_TRUE(Eventually([&] { return seeder_rtc.Made().size() == 10; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(milliseconds(500));
  leecher->AddTorrent(info_hash, std::make_shared<QuietTorrent>());

  // Each of the leecher's offers reaches the seeder, whose answer comes back.
  auto answered = [&] {
    for (const auto& pc : leecher_rtc.Made()) {
      auto remote = pc->Remote();
      if (!remote.empty() && remote[0].rfind("answer-", 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually(answered, std::chrono::seconds(20))) << server.Stderr();
  bool seeder_got_offer = false;
  for (const auto& pc : seeder_rtc.Made()) {
    auto remote = pc->Remote();
    if (pc->role() == Role::kAnswer && !remote.empty() && remote[0].rfind("offer-", 0) == 0) seeder_got_offer = true;
  }
  EXPECT_TRUE(seeder_got_offer);
  // Both record every connection they made or answered.
  EXPECT_EQ(seeder->RtcPeerConnStats().size(), seeder_rtc.Made().size());

  seeder->Close();
  leecher->Close();
  work.reset();
  thread.join();
}

}  // namespace
}  // namespace brindlemo::webtorrent
