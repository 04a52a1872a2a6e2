/*
 * Runs the whole WebTorrent object between a fake tracker, a fake engine and fake peer
 * connections. Announce lists come from the engine, announces go out to the tracker, and an answer
 * sent back leads to an opened channel, which the engine is then told to dial. The test follows
 * one connection along that path by its key, the hex form of its offer id, until it closes and its
 * entries vanish.
 */
#include "webtorrent/webtorrent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_bridge_engine.h"
#include "support/eventually.h"
#include "support/fake_rtc.h"
#include "support/fake_ws_tracker.h"
#include "webtorrent/tracker_protocol.h"

namespace brindlemo::webtorrent {
namespace {

using testing::Eventually;
using nlohmann::json;
using std::chrono::milliseconds;

TEST(WebTorrent, OneClientPerTrackerAndStatisticsFollowEachConnection) {
  testing::FakeWsTracker tracker;
  testing::FakeBridgeEngine engine;
  testing::FakePeerConnectionFactory factory;
  const std::string a(20, '\x0a'), b(20, '\x0b'), plain(20, '\x0c');
  // The same tracker twice in one list and in two torrents' lists: one client.
  engine.SetAnnounceList(a, {{"udp://tracker.invalid:1337", tracker.Url()}, {tracker.Url()}});
  engine.SetAnnounceList(b, {{tracker.Url()}});
  engine.SetAnnounceList(plain, {{"http://tracker.invalid/announce"}});

  WebTorrent wt(engine, factory, "brndWEBTORRENTTEST00");
  wt.AddTorrent(a);
  wt.AddTorrent(b);
  wt.AddTorrent(plain);
  // When no frame arrives, the text "null" parses to a JSON null, so the is_object check below
  // fails cleanly instead of the parser throwing.
  json first = json::parse(tracker.Next().value_or("null"));
  json second = json::parse(tracker.Next().value_or("null"));
  ASSERT_TRUE(first.is_object() && second.is_object());
  // No third announce may come: the repeated URL must not announce a torrent twice, and the third
  // torrent has no WebSocket tracker.
  EXPECT_FALSE(tracker.Next(milliseconds(300)).has_value());
  EXPECT_EQ(tracker.Accepted(), 1);
  // The two announces may arrive in either order, so the info hash decides which one belongs to
  // the first torrent.
  json announce_a = *CodePointsToBytes(first["info_hash"].get<std::string>()) == a ? first : second;

  auto stats = wt.GetWebRtcPeerConnStats();
  ASSERT_EQ(stats.size(), 1u);
  // Ten offers for each of the two torrents, all listed under the one tracker URL.
  ASSERT_EQ(stats[tracker.Url()].size(), 20u);

  // An answered offer that opens becomes an engine peer; its statistics
  // are listed while it is open and gone once it closes.
  std::string offer_id = *CodePointsToBytes(announce_a["offers"][0]["offer_id"].get<std::string>());
  std::string key = LowerHex(offer_id);
  tracker.Send(json{{"action", "announce"},
                    {"info_hash", BytesToCodePoints(a)},
                    {"peer_id", BytesToCodePoints("-WW0001-remote000001")},
                    {"offer_id", BytesToCodePoints(offer_id)},
                    {"answer", {{"type", "answer"}, {"sdp", "v=0"}}}}
                   .dump());
  // Just one answer was sent, so the connection that has a remote description is the one it was
  // meant for.
  std::shared_ptr<testing::FakePeerConnection> pc;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : factory.Made()) {
      if (!c->Remote().empty()) pc = c;
    }
    return pc != nullptr;
  }));
  pc->Open();
  auto dial = engine.NextDial();
  ASSERT_TRUE(dial.has_value());
  EXPECT_EQ(dial->info_hash, a);
  // The address the engine was told to dial leads back to the same key that the statistics use.
  EXPECT_EQ(wt.KeyOf(dial->ip), key);
  EXPECT_FALSE(wt.GetWebRtcPeerConnStats()[tracker.Url()][key].empty());

  pc->CloseFromRemote();
  EXPECT_TRUE(Eventually([&] { return wt.GetWebRtcPeerConnStats()[tracker.Url()].count(key) == 0; }));
  EXPECT_TRUE(Eventually([&] { return !wt.KeyOf(dial->ip).has_value(); }));

  // Closing must also reach the connections whose offers were never answered.
  wt.Close();
  for (const auto& c : factory.Made()) EXPECT_TRUE(c->Closed());
}

}  // namespace
}  // namespace brindlemo::webtorrent
