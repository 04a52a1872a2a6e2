// The tracker client against the real WebSocket tracker server that
// browsers use (npm bittorrent-tracker), started on 127.0.0.1.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cstdlib>
#include <regex>
#include <thread>

#include "e2e/test_process.h"
#include "support/eventually.h"
#include "support/fake_rtc.h"
#include "webtorrent/ws_tracker_client.h"

namespace brindlemo::webtorrent {
namespace {

using testing::Eventually;
using std::chrono::milliseconds;
using testing::ChildProcess;
using testing::FakePeerConnectionFactory;

std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

class QuietTorrent : public TrackerTorrent {
 public:
  AnnounceStatus Status() const override { return {0, 0, 100}; }
  void OnPeerChannel(const std::string&, Role, std::shared_ptr<PeerConnection>,
                     std::shared_ptr<DataChannel>) override {}
};

TEST(WsTrackerRealServer, OffersAndAnswersTravelBetweenTwoClients) {
  std::string node = FindNode();
  if (node.empty()) GTEST_FAIL() << "node is not installed: run scripts/install-deps.sh (needs nodejs)";
  std::string dir = std::string(BRINDLEMO_SOURCE_DIR) + "/tools/ws-tracker";
  if (::access((dir + "/node_modules/bittorrent-tracker").c_str(), F_OK) != 0) {
    GTEST_FAIL() << "bittorrent-tracker is not installed in " << dir << ": run scripts/install-deps.sh";
  }
  ChildProcess server({node, dir + "/server.js"}, {});
  ASSERT_TRUE(server.WaitForOutput("listening ", std::chrono::seconds(30))) << server.Stderr();
  std::smatch m;
  std::string out = server.Stdout();
  ASSERT_TRUE(Eventually([&] {
    out = server.Stdout();
    return std::regex_search(out, m, std::regex("listening (\\d+)\n"));
  }, std::chrono::seconds(5)));
  std::string url = "ws://127.0.0.1:" + m[1].str();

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
