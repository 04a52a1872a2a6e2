// The service client against the local stand-in of the service (a Python
// process started per test on a free loopback port): the main roads of an
// uploader and a downloader, and the tracker.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "client/service/http_client.h"
#include "client/service/server_requests.h"
#include "support/server_test_support.h"

namespace brindlemo::client {
namespace {

using testing::CapturedLogs;
using testing::InstantClock;
using testing::MemorySettings;
using testing::StandinProcess;

// The smallest share PublishNewShare can work with: it hands out one fixed set of fields and keeps
// what the client writes back in public strings, so the test can use the URL and token in its
// later calls.
class Uploaded : public PublishableShare {
 public:
  messages::NewShareRequest NewShareFields() const override {
    messages::NewShareRequest r;
    r.FileName = "holiday.mp4";
    r.FileSize = 123456;
    r.IsEncrypted = true;
    r.NumOfFiles = 1;
    r.Created = 1700000000;
    // Searched for in both logs at the end of the first test, so it must stay distinct from any
    // text a log would hold by itself.
    r.CloudUploadToken = "CLOUD-TOKEN-SECRET";
    return r;
  }
  void setPublishedIdentity(const std::string& url, const std::string& token) override {
    shareUrl = url;
    uploaderToken = token;
  }
  void SetHTTPUploadEndpoint(const std::string& e) override { endpoint = e; }
  std::string shareUrl, uploaderToken, endpoint;
};

class ServerStandinTest : public ::testing::Test {
 protected:
  // The returned client keeps pointers to this fixture's settings and clock, so it must not
  // outlive the fixture. Clients made in one test share both of them, and the captured log too;
  // only the peer ID is their own, copied into the callback.
  ServerRequests Make(const StandinProcess& standin, std::string peerId) {
    ServerRequestsConfig cfg;
    cfg.Env.ServerUrl = standin.Url();
    cfg.DBHandler = &settings;
    cfg.PeerId = [peerId] { return peerId; };
    // Waits between attempts go through this clock, which records them, so a test can count the
    // retries.
    cfg.WaitClock = &clock;
    return ServerRequests(logs.Entry(), std::move(cfg));
  }
  MemorySettings settings;
  InstantClock clock;
  CapturedLogs logs;
};

TEST_F(ServerStandinTest, UploaderAndDownloaderRoads) {
  StandinProcess standin;
  ASSERT_TRUE(standin.Ready()) << standin.Log();
  auto uploader = Make(standin, "brndUPLOADER00000000");
  auto downloader = Make(standin, "brndDOWNLOADER000000");

  Uploaded share;
  ASSERT_TRUE(uploader.PublishNewShare(share, std::nullopt).ok());
  // The URL and the token are arguments of the calls below, so the test stops here if either is
  // missing.
  ASSERT_FALSE(share.shareUrl.empty());
  ASSERT_FALSE(share.uploaderToken.empty());
  EXPECT_TRUE(share.endpoint.empty()) << "no cloud upload endpoint unless the stand-in is asked for one";

  // Before the magnet link is published the share is known without one.
  auto early = downloader.GetShareInfo(standin.Url() + "/" + share.shareUrl + "#KEYFRAGMENT");
  // The lookup above was given a full link with a fragment, later ones the bare share URL; both
  // forms have to work. The fragment is one of the secrets looked for in the logs at the end.
  ASSERT_TRUE(early.ok()) << early.error().Text();
  EXPECT_EQ(early->MagnetLink, "");
  EXPECT_EQ(early->UploaderToken, "") << "only the uploader token's holder sees it";

  std::string infoHash = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_TRUE(uploader.PublishMagnetLink(share.shareUrl, "magnet:?xt=urn:btih:" + infoHash, share.uploaderToken, false).ok());
  // A wrong token must be refused without effect: the lookup below still finds the first magnet
  // link.
  EXPECT_FALSE(uploader.PublishMagnetLink(share.shareUrl, "magnet:?", "wrong token", false).ok());

  auto found = downloader.GetShareInfo(share.shareUrl);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_TRUE(found->Success);
  EXPECT_EQ(found->ShareUrl, share.shareUrl);
  EXPECT_EQ(found->MagnetLink, "magnet:?xt=urn:btih:" + infoHash);
  // The hash was only sent inside the magnet link, so this value must have been taken out of it.
  EXPECT_EQ(found->InfoHash, infoHash);
  EXPECT_EQ(found->FileName, "holiday.mp4");
  EXPECT_EQ(found->FileSize, 123456);
  EXPECT_TRUE(found->IsEncrypted);
  ASSERT_EQ(found->Trackers.size(), 1u);
  EXPECT_EQ(found->Trackers[0], standin.Url());
  // The same lookup with the token returns the token, which the plain lookup above left empty.
  auto authed = uploader.GetShareInfoAuthed(share.shareUrl, share.uploaderToken);
  ASSERT_TRUE(authed.ok());
  EXPECT_EQ(authed->UploaderToken, share.uploaderToken);

  downloader.DownloadStarted(infoHash);
  downloader.DownloadFinished(infoHash);
  auto stats = uploader.GetTorrentInfo(share.shareUrl, infoHash);
  ASSERT_TRUE(stats.ok()) << stats.error().Text();
  // The start and the finish reported above make one download together, not two. Neither call's
  // outcome is looked at there, so this count is what shows that they arrived.
  EXPECT_EQ(stats->NumOfDownloads, 1);
  EXPECT_EQ(stats->InfoHash, infoHash);

  auto endpoint = uploader.StartCloudUpload(share.shareUrl, share.uploaderToken, true);
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Text();
  // Success with an empty endpoint, in line with the empty endpoint after publishing; an empty
  // string is not an error here.
  EXPECT_EQ(*endpoint, "");

  ASSERT_TRUE(uploader.MarkShareUnretrievable(share.shareUrl, share.uploaderToken).ok());
  auto gone = downloader.GetShareInfo(share.shareUrl);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "Could not get share info: status 404 Not Found");
  // Three waits lie between four attempts. Both clients share the clock, so the count also
  // requires that no earlier call in this test had to wait.
  EXPECT_EQ(clock.Waits().size(), 3u) << "a missing share is asked for four times";

  // Neither side's secrets reach the client's log or the stand-in's.
  for (const std::string& secret : {share.uploaderToken, std::string("CLOUD-TOKEN-SECRET"), std::string("KEYFRAGMENT")}) {
    EXPECT_FALSE(logs.capture->Contains(secret)) << secret;
    EXPECT_EQ(standin.Log().find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(standin.Log().find("/set_magnet_link"), std::string::npos);
}

// Fetches the three server lists once, then checks how long the settings keep them and that a
// repeated question is answered without a new request.
TEST_F(ServerStandinTest, ListsPointAtTheStandinAndAreCached) {
  StandinProcess standin({"--validity", "120"});
  ASSERT_TRUE(standin.Ready()) << standin.Log();
  auto sr = Make(standin, "brndAAAAAAAAAAAAAAAA");
  auto trackers = sr.GetTrackers();
  ASSERT_TRUE(trackers.ok()) << trackers.error().Text();
  EXPECT_EQ(*trackers, std::vector<std::string>{standin.Url()});
  auto relays = sr.GetForwardServerAddresses();
  ASSERT_TRUE(relays.ok());
  // Relays come as host and port without a scheme, unlike the trackers, which are whole URLs.
  EXPECT_EQ(*relays, std::vector<std::string>{"127.0.0.1:" + std::to_string(standin.Port())});
  auto turn = sr.GetTurnConfigs();
  ASSERT_TRUE(turn.ok());
  ASSERT_EQ(turn->size(), 1u);
  EXPECT_FALSE((*turn)[0].Credential.empty());
  EXPECT_FALSE(logs.capture->Contains((*turn)[0].Credential));
  EXPECT_EQ(standin.Log().find((*turn)[0].Credential), std::string::npos);
  for (const char* key : {"trackers", "forward_servers", "turn_info"}) {
    SCOPED_TRACE(key);
    // Checked before the lookup below, because operator[] on a map would add an empty entry for a
    // missing key.
    ASSERT_EQ(settings.values.count(key), 1u);
    EXPECT_EQ(settings.values[key].validity, std::chrono::seconds(120));
  }
  // Answered from the settings now: the stand-in sees no second request.
  ASSERT_TRUE(sr.GetTrackers().ok());
  // One copy of the log is taken after the second GetTrackers call, so both searches below see the
  // same text.
  std::string log = standin.Log();
  size_t first = log.find("GET /info/trackers");
  ASSERT_NE(first, std::string::npos);
  // Starting one character after the first match keeps that match from being found again; only a
  // second request could be found here.
  EXPECT_EQ(log.find("GET /info/trackers", first + 1), std::string::npos);
}

TEST_F(ServerStandinTest, WebSocketTrackersFollowTheHttpTrackerInOrder) {
  StandinProcess standin({"--ws-tracker", "ws://10.0.0.1:8000", "--ws-tracker", "wss://tracker.example"});
  ASSERT_TRUE(standin.Ready()) << standin.Log();
  auto trackers = Make(standin, "brndAAAAAAAAAAAAAAAA").GetTrackers();
  ASSERT_TRUE(trackers.ok()) << trackers.error().Text();
  // The extra parentheses are needed: without them the preprocessor would split the braced list at
  // its commas into further macro arguments.
  EXPECT_EQ(*trackers, (std::vector<std::string>{standin.Url(), "ws://10.0.0.1:8000", "wss://tracker.example"}));
}

// Peers reach the tracker in two ways, through AddExtraIp and through plain announces, and must
// come back in one list for the torrent.
TEST_F(ServerStandinTest, TrackerPeersFromAnnouncesAndExtraAddresses) {
  StandinProcess standin;
  ASSERT_TRUE(standin.Ready()) << standin.Log();
  auto sr = Make(standin, "brndSELF000000000000");
  std::string ih = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  ASSERT_TRUE(sr.AddExtraIp(ih, "192.168.1.5", 6881, "local", "brndSELF000000000000", 0).ok());
  ASSERT_TRUE(sr.AddExtraIp(ih, "192.168.1.6", 6882, "local", "brndOTHER00000000000", 100).ok());

  // A BitTorrent announce of a third peer (raw 20-byte info hash).
  HttpClient http;
  // The same hash as ih: 40 hex digits "a" are 20 bytes of 0xAA, percent-encoded one by one.
  std::string raw_ih = "%AA%AA%AA%AA%AA%AA%AA%AA%AA%AA%AA%AA%AA%AA%AA%AA%AA%AA%AA%AA";
  auto announce = http.Do(Context::Background(),
                          {.Url = standin.Url() + "/tracker/announce?info_hash=" + raw_ih +
                                  "&peer_id=brndANNOUNCER0000000&port=7000&left=0&compact=1"});
  ASSERT_TRUE(announce.ok());
  // rfind with position 0 can match only at the very start, so this checks that the body begins as
  // a bencoded dictionary.
  EXPECT_EQ(announce->body.rfind("d8:complete", 0), 0u) << announce->body;
  // A second announcer gets the first one back, compact: 127.0.0.1:7000.
  auto second = http.Do(Context::Background(),
                        {.Url = standin.Url() + "/announce?info_hash=" + raw_ih +
                                "&peer_id=brndANNOUNCER1111111&port=7001&left=10&compact=1"});
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->body.find(std::string("5:peers6:\x7f\x00\x00\x01\x1b\x58", 15)), std::string::npos);
  auto listed = http.Do(Context::Background(),
                        {.Url = standin.Url() + "/tracker/announce?info_hash=" + raw_ih +
                                "&peer_id=brndANNOUNCER2222222&port=7002&left=10&compact=0"});
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->body.find("2:ip9:127.0.0.17:peer id20:brndANNOUNCER00000004:porti7000e"), std::string::npos)
      << listed->body;

  auto peers = sr.GetPeersInfo(ih, "brndSELF000000000000");
  ASSERT_TRUE(peers.has_value());
  auto other = peers->FindPeer("brndOTHER00000000000");
  EXPECT_EQ(other.Ip, "192.168.1.6");
  EXPECT_EQ(other.Port, 6882);
  EXPECT_EQ(other.Left, 100);
  EXPECT_EQ(other.Type, "local");
  // FindPeer answers an unknown ID with an entry whose PeerId is empty, so that field tells found
  // from not found.
  EXPECT_EQ(peers->FindPeer("brndSELF000000000000").PeerId, "") << "this client's own entry is dropped";
  EXPECT_EQ(peers->FindPeer("brndANNOUNCER0000000").Port, 7000);
  // The first announcer sent left=0 and is not counted, though FindPeer still finds it above.
  // OTHER has 100 left and the other two announcers 10, which makes three.
  EXPECT_EQ(peers->GetPeerIds(true).size(), 3u) << "OTHER and the two announcers still downloading";
}

TEST_F(ServerStandinTest, RefusesOldClients) {
  StandinProcess standin({"--min-version", "9.0.0"});
  ASSERT_TRUE(standin.Ready()) << standin.Log();
  auto sr = Make(standin, "brndAAAAAAAAAAAAAAAA");
  auto got = sr.GetShareInfo("whatever");
  ASSERT_FALSE(got.ok());
  // The refusal must arrive as its own error type, not just as a failed lookup of a share that
  // does not exist. As returns a pointer, so it is checked before it is read below.
  ASSERT_NE(got.error().As<ClientTooOldError>(), nullptr);
  EXPECT_EQ(got.error().As<ClientTooOldError>()->MinVersion, "9.0.0");
}

}  // namespace
}  // namespace brindlemo::client
