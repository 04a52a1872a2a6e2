/*
 * Drives a tracker client through a fake tracker that records its frames and a factory that
 * records the peer connections made. Each announce carries offers, every offer stands for one
 * connection, and the offer id in hex is that connection's key in the statistics table. The client
 * runs on a loop thread owned by the fixture while the tests act from their own thread, so effects
 * are awaited, not read at once. Tests call Start first and usually take the first announce, since
 * its offer ids are what later answers must name. Together they cover matching, limits, expiry,
 * events, reconnecting and removal.
 */
#include "webtorrent/ws_tracker_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/eventually.h"
#include "support/fake_rtc.h"
#include "support/fake_ws_tracker.h"
#include "webtorrent/tracker_protocol.h"

namespace brindlemo::webtorrent {
namespace {

using testing::Eventually;
using nlohmann::json;
using std::chrono::milliseconds;
using testing::FakePeerConnectionFactory;
using testing::FakeWsTracker;

// Bytes above 0x7f make sure that the hash is converted to code points on the wire and back again.
const std::string kInfoHash(20, '\x81');
const std::string kPeerId = "brndAAAAAAAAAAAAAAAA";
const std::string kRemotePeer = "-WW0001-remote000001";

// A torrent that notes each channel handed to it. The client reports from the loop thread while
// the test reads from its own, hence the lock around the list and the atomic counter.
class RecordingTorrent : public TrackerTorrent {
 public:
  // Uploaded 1, downloaded 2 and left 3 by default; the tests look for these numbers in the
  // announce.
  AnnounceStatus Status() const override { return {1, 2, left}; }
  void OnPeerChannel(const std::string& key, Role role, std::shared_ptr<PeerConnection>,
                     std::shared_ptr<DataChannel>) override {
    std::lock_guard lock(mu);
    channels.emplace_back(key, role);
  }
  std::vector<std::pair<std::string, Role>> Channels() {
    std::lock_guard lock(mu);
    return channels;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Role>> channels;
  std::atomic<int64_t> left{3};
};

// Raw bytes in the form that a JSON string can carry.
std::string Bin(const std::string& bytes) { return BytesToCodePoints(bytes); }

// Owns the loop thread and the fakes. Each test gets fresh ones, so the connections in factory_
// are numbered from zero every time.
class WsTrackerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  // The client is closed while the loop still runs. Then the guard is released so that run() can
  // return, and the thread is joined before any member goes away.
  void TearDown() override {
    if (client_) client_->Close();
    work_.reset();
    thread_.join();
  }

  // Adding the torrent is what leads to the first announce. Options have to be complete by now, as
  // they are passed at creation.
  void Start(TrackerClientOptions options = {}) {
    client_ = WsTrackerClient::Create(io_, tracker_.Url(), kPeerId, factory_, options);
    client_->AddTorrent(kInfoHash, torrent_);
  }

  // The next frame the tracker got that is an announce (answers included).
  json NextAnnounce(milliseconds within = std::chrono::seconds(10)) {
    auto text = tracker_.Next(within);
    // A timeout gives a JSON null, which tests check with is_null, instead of an exception from
    // the parser.
    if (!text) return nullptr;
    return json::parse(*text);
  }

  // Pass only an announce that has offers: on a const JSON object, operator[] requires the key to
  // exist.
  std::vector<std::string> OfferIds(const json& announce) {
    std::vector<std::string> ids;
    for (const auto& o : announce["offers"]) ids.push_back(*CodePointsToBytes(o["offer_id"].get<std::string>()));
    return ids;
  }

  // Keys come in the order of the table, which the first test expects to be sorted.
  std::vector<std::string> TableKeys() {
    std::vector<std::string> keys;
    for (const auto& [k, v] : client_->RtcPeerConnStats()) keys.push_back(k);
    return keys;
  }

  // The defaults build the right answer to an offer; a test overrides one argument to make it
  // wrong in just that respect.
  std::string AnswerFor(const std::string& offer_id, const std::string& info_hash = kInfoHash,
                        const std::string& from = kRemotePeer) {
    return json{{"action", "announce"},     {"info_hash", Bin(info_hash)},
                {"peer_id", Bin(from)},     {"offer_id", Bin(offer_id)},
                {"answer", {{"type", "answer"}, {"sdp", "v=0 answer"}}}}
        .dump();
  }

  // An offer as the tracker relays it from another peer. Passing our own peer id as the sender
  // makes it look like an echo.
  std::string RemoteOffer(const std::string& offer_id, const std::string& from = kRemotePeer) {
    return json{{"action", "announce"}, {"info_hash", Bin(kInfoHash)},
                {"peer_id", Bin(from)}, {"offer_id", Bin(offer_id)},
                {"offer", {{"type", "offer"}, {"sdp", "v=0 remote offer"}}}}
        .dump();
  }

  // The order of these members counts: the guard needs io_, and client_ comes last so that the
  // fixture lets go of it before the factory, the tracker and the loop are destroyed.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  FakeWsTracker tracker_;
  FakePeerConnectionFactory factory_;
  std::shared_ptr<RecordingTorrent> torrent_ = std::make_shared<RecordingTorrent>();
  std::shared_ptr<WsTrackerClient> client_;
};

TEST_F(WsTrackerClientTest, AnnouncesRecordedOffersAndConnectsOnlyOnAMatchingAnswer) {
  Start();
  json announce = NextAnnounce();
  ASSERT_FALSE(announce.is_null());
  EXPECT_EQ(announce["event"], "started");
  EXPECT_EQ(*CodePointsToBytes(announce["peer_id"].get<std::string>()), kPeerId);
  EXPECT_EQ(*CodePointsToBytes(announce["info_hash"].get<std::string>()), kInfoHash);
  EXPECT_EQ(announce["uploaded"], 1);
  EXPECT_EQ(announce["downloaded"], 2);
  EXPECT_EQ(announce["left"], 3);
  auto ids = OfferIds(announce);
  ASSERT_EQ(ids.size(), 10u);  // the per-announce bound
  EXPECT_EQ(announce["numwant"], 10);
  std::vector<std::string> keys;
  for (const auto& id : ids) keys.push_back(LowerHex(id));
  // The table is read in key order, while the announce lists the offers in the order they were
  // made.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(TableKeys(), keys);  // recorded before the announce went out

  // Wrong first: none of these may touch a connection.
  tracker_.Send("{not json");
  tracker_.Send(R"({"action":"frobnicate"})");
  tracker_.Send(AnswerFor(ids[3], std::string(20, '\x82')));   // a torrent we do not have
  tracker_.Send(AnswerFor(std::string(20, 'z')));              // no such offer
  tracker_.Send(AnswerFor(ids[3]).replace(0, 1, "["));         // broken JSON
  json short_id = json::parse(AnswerFor(ids[3]));
  // One byte short of the 20 that an offer id needs.
  short_id["offer_id"] = Bin(ids[3].substr(0, 19));
  tracker_.Send(short_id.dump());
  // Then right, twice: only the first answer counts.
  tracker_.Send(AnswerFor(ids[3]));
  tracker_.Send(AnswerFor(ids[3]));

  // Connections are made in the order of the announced offers, so made[3] belongs to ids[3].
  auto made = factory_.Made();
  ASSERT_EQ(made.size(), 10u);
  ASSERT_TRUE(Eventually([&] { return !made[3]->Remote().empty(); }));
  // Gives the second copy of the answer time to arrive; the comparison below would then show two
  // entries if it had been applied.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(made[3]->Remote(), std::vector<std::string>{"v=0 answer"});
  for (size_t i = 0; i < made.size(); ++i) {
    if (i != 3) {
      EXPECT_TRUE(made[i]->Remote().empty()) << i;
    }
  }

  // Only the answered offer becomes a peer; an unanswered one that opens
  // anyway is refused.
  auto stray = made[4]->Open();
  made[3]->Open();
  ASSERT_TRUE(Eventually([&] { return torrent_->Channels().size() == 1; }));
  // The unanswered connection was opened first, so if it had been accepted it would be likely to
  // stand here in front.
  EXPECT_EQ(torrent_->Channels()[0].first, LowerHex(ids[3]));
  EXPECT_EQ(torrent_->Channels()[0].second, Role::kOffer);
  EXPECT_TRUE(Eventually([&] { return stray->Closed() && made[4]->Closed(); }));

  // Closing removes the connection from the table, under its key.
  made[3]->CloseFromRemote();
  // Ten offers less the refused one and the one just closed leave eight.
  ASSERT_TRUE(Eventually([&] { return TableKeys().size() == 8; }));
  auto left = TableKeys();
  EXPECT_EQ(std::count(left.begin(), left.end(), LowerHex(ids[3])), 0);
}

// The limit counts our own offers and the remote ones together: with 12 allowed and 10 of ours
// pending, two remote offers fit.
TEST_F(WsTrackerClientTest, AnswersRemoteOffersButAFloodOpensNoMoreThanTheBound) {
  TrackerClientOptions options;
  options.max_connections_per_torrent = 12;
  Start(options);
  auto ids = OfferIds(NextAnnounce());
  ASSERT_EQ(ids.size(), 10u);

  tracker_.Send(RemoteOffer(std::string(20, '\x01')));
  json answer = NextAnnounce();
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(*CodePointsToBytes(answer["to_peer_id"].get<std::string>()), kRemotePeer);
  EXPECT_EQ(*CodePointsToBytes(answer["offer_id"].get<std::string>()), std::string(20, '\x01'));
  EXPECT_EQ(answer["answer"]["type"], "answer");
  // The fake numbers its connections from zero, so after ten offers the first remote one gets
  // number 10.
  EXPECT_EQ(answer["answer"]["sdp"], "answer-10");
  EXPECT_EQ(*CodePointsToBytes(answer["peer_id"].get<std::string>()), kPeerId);
  EXPECT_EQ(client_->RtcPeerConnStats().count(LowerHex(std::string(20, '\x01'))), 1u);

  // Fifty different ids, so that the limit has to stop them and not the check for repeats.
  for (int i = 0; i < 50; ++i) tracker_.Send(RemoteOffer(std::string(19, 'f') + static_cast<char>(i)));
  tracker_.Send(RemoteOffer(std::string(20, '\x01')));  // a repeat
  tracker_.Send(RemoteOffer(std::string(20, '\x02'), kPeerId));  // our own
  // Messages are handled in order: once this answer lands, the flood has been seen.
  tracker_.Send(AnswerFor(ids[0]));
  auto made = factory_.Made();
  ASSERT_TRUE(Eventually([&] { return !made[0]->Remote().empty(); }));
  // Ten of ours, the first remote offer and one from the flood. The repeat and our own offer added
  // none.
  EXPECT_EQ(factory_.Made().size(), 12u);
  int answers = 0;
  while (auto more = tracker_.Next(milliseconds(200))) ++answers;
  // The first remote offer's answer was already taken from the queue above, so just the flood's
  // single accepted offer remains. The loop stops after 200 ms without a frame.
  EXPECT_EQ(answers, 1);

  // Number 10 answered the remote offer, so its channel must be reported with the answering role.
  auto channel = factory_.Made()[10]->Open();
  ASSERT_TRUE(Eventually([&] { return torrent_->Channels().size() == 1; }));
  EXPECT_EQ(torrent_->Channels()[0], std::make_pair(LowerHex(std::string(20, '\x01')), Role::kAnswer));
}

TEST_F(WsTrackerClientTest, UnansweredOffersExpireAndTheTrackersIntervalIsHonoured) {
  TrackerClientOptions options;
  options.offer_timeout = milliseconds(300);
  // With no minimum, the one-second interval sent by the tracker takes effect as it is.
  options.min_interval = milliseconds(0);
  Start(options);
  auto first = OfferIds(NextAnnounce());
  ASSERT_EQ(first.size(), 10u);
  // A reply with neither offer nor answer, which just sets the interval.
  tracker_.Send(json{{"action", "announce"}, {"interval", 1}, {"info_hash", Bin(kInfoHash)}}.dump());

  // Offers expire after 300 ms and the next announce is due after about a second, so their places
  // are free again by then.
  auto made = factory_.Made();
  EXPECT_TRUE(Eventually([&] {
    return std::all_of(made.begin(), made.end(), [](const auto& pc) { return pc->Closed(); });
  }));
  json second = NextAnnounce(std::chrono::seconds(10));
  ASSERT_FALSE(second.is_null());
  EXPECT_FALSE(second.contains("event"));
  // The expired offers freed their room: a full set of fresh ones.
  auto fresh = OfferIds(second);
  ASSERT_EQ(fresh.size(), 10u);
  // A late answer to an expired offer must not match a new one, so no id may come back.
  for (const auto& id : fresh) EXPECT_EQ(std::count(first.begin(), first.end(), id), 0);
  for (const auto& key : TableKeys()) {
    EXPECT_EQ(std::count_if(first.begin(), first.end(), [&](const auto& id) { return LowerHex(id) == key; }), 0);
  }
}

TEST_F(WsTrackerClientTest, ThePeriodicAnnounceAfterTheDownloadFinishedSaysCompletedOnce) {
  TrackerClientOptions options;
  options.min_interval = milliseconds(0);
  Start(options);
  ASSERT_EQ(NextAnnounce()["event"], "started");
  // Set before the interval is sent, so the next periodic announce already sees nothing left to
  // download.
  torrent_->left = 0;
  tracker_.Send(json{{"action", "announce"}, {"interval", 1}, {"info_hash", Bin(kInfoHash)}}.dump());
  json completed = NextAnnounce();
  ASSERT_FALSE(completed.is_null());
  EXPECT_EQ(completed["event"], "completed");
  EXPECT_EQ(completed["left"], 0);
  // Nothing is left here either, yet the event must not be repeated.
  json next = NextAnnounce();
  ASSERT_FALSE(next.is_null());
  EXPECT_FALSE(next.contains("event"));
}

// The offer timeout keeps its default here, so the first ten offers are still waiting when the
// second announce is due. They fill the allowance, and the announce goes out without offers and
// without new connections.
TEST_F(WsTrackerClientTest, PendingOffersStayBoundedAcrossAnnounces) {
  TrackerClientOptions options;
  options.min_interval = milliseconds(0);
  Start(options);
  ASSERT_EQ(OfferIds(NextAnnounce()).size(), 10u);
  tracker_.Send(json{{"action", "announce"}, {"interval", 1}, {"info_hash", Bin(kInfoHash)}}.dump());
  json second = NextAnnounce();
  ASSERT_FALSE(second.is_null());
  EXPECT_FALSE(second.contains("offers"));
  EXPECT_EQ(factory_.Made().size(), 10u);
}

// A new tracker connection starts a new session: the event is "started" again, and offers from the
// old one cannot be answered any more.
TEST_F(WsTrackerClientTest, ReconnectsAfterTheTrackerDropsAndStartsAgain) {
  TrackerClientOptions options;
  options.reconnect_first = milliseconds(50);
  Start(options);
  auto first = NextAnnounce();
  ASSERT_EQ(OfferIds(first).size(), 10u);
  tracker_.DropConnections();
  json again = NextAnnounce();
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again["event"], "started");
  // The first connection and exactly one reconnect.
  EXPECT_EQ(tracker_.Accepted(), 2);
  // The offers of the lost connection are gone; the new ones replace them.
  auto made = factory_.Made();
  // The first ten entries are the offers of the dropped connection, since the list also keeps
  // closed ones.
  for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(made[i]->Closed()) << i;
  EXPECT_EQ(OfferIds(again).size(), 10u);
  EXPECT_EQ(TableKeys().size(), 10u);
}

// One connection is answered and opened first, so that removal has to close a working peer as well
// as offers still waiting.
TEST_F(WsTrackerClientTest, CompletedThenStoppedClosesTheTorrentsConnections) {
  Start();
  auto ids = OfferIds(NextAnnounce());
  tracker_.Send(AnswerFor(ids[0]));
  auto made = factory_.Made();
  ASSERT_TRUE(Eventually([&] { return !made[0]->Remote().empty(); }));
  made[0]->Open();
  ASSERT_TRUE(Eventually([&] { return torrent_->Channels().size() == 1; }));

  client_->TorrentCompleted(kInfoHash);
  json completed = NextAnnounce();
  ASSERT_FALSE(completed.is_null());
  EXPECT_EQ(completed["event"], "completed");

  client_->RemoveTorrent(kInfoHash);
  json stopped;
  // The completed announce's offers may still be gathering; skip to "stopped".
  do {
    stopped = NextAnnounce();
  } while (!stopped.is_null() && stopped.value("event", "") != "stopped");
  // The loop also ends when no frame arrives in time, so a null here means that "stopped" was
  // never sent.
  ASSERT_FALSE(stopped.is_null());
  EXPECT_FALSE(stopped.contains("offers"));
  EXPECT_TRUE(Eventually([&] { return TableKeys().empty(); }));
  // The list is read again to include connections made for the completed announce, which the
  // earlier copy lacks.
  for (const auto& pc : factory_.Made()) EXPECT_TRUE(pc->Closed());
}

}  // namespace
}  // namespace brindlemo::webtorrent
