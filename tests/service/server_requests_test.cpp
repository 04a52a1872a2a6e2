// ServerRequests against the scripted loopback server: the exact requests
// it sends, and every error path of the service's answers.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <thread>

#include "client/service/server_requests.h"
#include "support/fixture_http.h"
#include "support/server_test_support.h"
#include "utils/json.h"

namespace brindlemo::client {
namespace {

using testing::CapturedLogs;
using testing::FixtureHttpServer;
using testing::FixtureResponse;
using testing::InstantClock;
using testing::MemorySettings;

// A lookup answer that is accepted: success is true and share_url is the bare id.
constexpr const char* kShareJson =
    R"({"success":true,"magnet_link":"magnet:?xt=urn:btih:abc","info_hash":"abc","file_name":"f.bin",)"
    R"("file_size":12,"share_url":"abc123","uploader_token":"UPTOKEN-SECRET"})";

FixtureResponse Json200(std::string body) { return {.Status = 200, .Body = std::move(body)}; }
FixtureResponse Reply(int code, std::string body = "") { return {.Status = code, .Body = std::move(body)}; }

// Each test gets fresh members, so request counts, stored settings and logs start empty. Clients
// made by Make keep pointers to these members and call back into the fixture, so they must not
// outlive the test body.
class ServerRequestsTest : public ::testing::Test {
 protected:
  // The prefix of the peer id matters: one that starts with "cloud" is reported as a cloud
  // uploader, as DownloadReports checks. The id is copied into the callback, so the argument need
  // not stay alive.
  ServerRequests Make(std::string peerId = "brndAAAAAAAAAAAAAAAA") {
    ServerRequestsConfig cfg;
    cfg.Env.ServerUrl = server.Url();
    cfg.DBHandler = &settings;
    cfg.PeerId = [peerId] { return peerId; };
    cfg.HttpTrackerUrl = [this] { return server.Url() + "/tracker"; };
    cfg.Http.Timeout = std::chrono::milliseconds(2000);
    // Waits between tries go through this clock, so a test can read back how long each one was
    // meant to be.
    cfg.WaitClock = &clock;
    return ServerRequests(logs.Entry(), std::move(cfg));
  }
  FixtureHttpServer server;
  MemorySettings settings;
  InstantClock clock;
  CapturedLogs logs;
};

TEST_F(ServerRequestsTest, ShareLookupSendsTheIdOfAnyLinkForm) {
  struct Case {
    const char* link;
    const char* target;
  };
  // The fragment is cut off before the last path part is taken. For "a b&c#x/y" that gives "a
  // b&c", escaped as a+b%26c; looking for the last slash first would give "y". A link with nothing
  // after its last slash is still sent, with an empty id.
  const Case cases[] = {
      {"https://brindlemo.example/abc123#KEYFRAGMENT", "/share_info?app_version=4.5.0&share_url=abc123"},
      {"abc123", "/share_info?app_version=4.5.0&share_url=abc123"},
      {"https://brindlemo.example/", "/share_info?app_version=4.5.0&share_url="},
      {"a b&c#x/y", "/share_info?app_version=4.5.0&share_url=a+b%26c"},
  };
  auto sr = Make();
  server.SetDefault(Json200(kShareJson));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = sr.GetShareInfo(c.link);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // The server keeps requests from earlier cases, so the last one belongs to this lookup.
    auto req = server.Requests().back();
    EXPECT_EQ(req.Target, c.target);
    // The plain lookup must leave the token header out altogether, not send it empty.
    EXPECT_EQ(req.Headers.count("X-Upload-Token"), 0u);
  }
  auto authed = sr.GetShareInfoAuthed("abc123", "UPLOAD-TOKEN-SECRET");
  ASSERT_TRUE(authed.ok());
  EXPECT_EQ(server.Requests().back().Headers.find("X-Upload-Token")->second, "UPLOAD-TOKEN-SECRET");
  EXPECT_EQ(authed->MagnetLink, "magnet:?xt=urn:btih:abc");
  EXPECT_EQ(authed->FileSize, 12);
  // Neither the upload token nor the part after the # may be logged. The targets compared above
  // show that the fragment is not sent either.
  EXPECT_FALSE(logs.capture->Contains("UPLOAD-TOKEN-SECRET"));
  EXPECT_FALSE(logs.capture->Contains("KEYFRAGMENT"));
}

TEST_F(ServerRequestsTest, ShareLookupRetriesOnlyBadRequestAndNotFound) {
  auto sr = Make();
  {
    SCOPED_TRACE("404, 404, 404, then the share");
    // Queued replies are used one per request, in order, so the fourth try is the one that meets
    // the share.
    for (int i = 0; i < 3; ++i) server.Enqueue(Reply(404, "{}"));
    server.Enqueue(Json200(kShareJson));
    auto got = sr.GetShareInfo("abc123");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->ShareUrl, "abc123");
    using std::chrono::milliseconds;
    // The wait grows by 250 ms with each failed try, and there is none before the first try or
    // after the success: four requests, three waits.
    EXPECT_EQ(clock.Waits(), (std::vector<Duration>{milliseconds(250), milliseconds(500), milliseconds(750)}));
    EXPECT_EQ(server.Requests().size(), 4u);
  }
  struct Case {
    std::vector<int> statuses;
    size_t tries;
    const char* error;
  };
  // Four tries are the limit, so a fourth 400 is final. A 500 is not tried again, and in the last
  // case the 404 earns a second try whose 503 ends the lookup. The error names the last status
  // seen.
  const Case cases[] = {
      {{400, 400, 400, 400}, 4, "Could not get share info: status 400 Bad Request"},
      {{500}, 1, "Could not get share info: status 500 Internal Server Error"},
      {{404, 503}, 2, "Could not get share info: status 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Counted as a difference, because the server still holds the requests of the block above and
    // of earlier cases. Each case uses up all its replies, so none is left over for the next one.
    size_t before = server.Requests().size();
    for (int s : c.statuses) server.Enqueue(Reply(s, "{}"));
    auto got = sr.GetShareInfo("abc123");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(server.Requests().size() - before, c.tries);
  }
}

TEST_F(ServerRequestsTest, ShareLookupClientTooOld) {
  auto sr = Make();
  // The body is not JSON, so the error falls back to the built-in notice with an empty MinVersion.
  // Status 426 still has to give the ClientTooOldError type, and at the first try.
  server.Enqueue(Reply(426, "upgrade!"));
  auto plain = sr.GetShareInfo("abc123");
  ASSERT_FALSE(plain.ok());
  ASSERT_NE(plain.error().As<ClientTooOldError>(), nullptr);
  EXPECT_EQ(plain.error().Text(), kClientTooOldNotice);
  EXPECT_EQ(plain.error().As<ClientTooOldError>()->MinVersion, "");
  EXPECT_EQ(server.Requests().size(), 1u);

  // With a JSON body the service's own message replaces the notice, and min_version reaches both
  // the error and the log line.
  server.Enqueue(Reply(426, R"({"success":false,"error_message":"Update now","min_version":"5.0.0"})"));
  auto withJson = sr.GetShareInfo("abc123");
  ASSERT_FALSE(withJson.ok());
  EXPECT_EQ(withJson.error().Text(), "Update now");
  EXPECT_EQ(withJson.error().As<ClientTooOldError>()->MinVersion, "5.0.0");
  EXPECT_TRUE(logs.capture->Contains("server refused share (client too old, min 5.0.0): Update now"));
}

TEST_F(ServerRequestsTest, ShareLookupBadAnswersEndAtOnce) {
  auto sr = Make();
  // Valid JSON with the wrong type for file_size. Asking again would not help, so one request is
  // all that is made, and the log line about the parse failure must not quote the token in the
  // body.
  server.Enqueue(Json200(R"({"success":true,"uploader_token":"UPTOKEN-SECRET","file_size":"not a number"})"));
  auto bad = sr.GetShareInfo("abc123");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(logs.capture->Contains("Could not parse share info response"));
  EXPECT_FALSE(logs.capture->Contains("UPTOKEN-SECRET"));

  // A refusal inside a 200 answer is final as well; its error_message is put after the fixed
  // prefix.
  server.Enqueue(Json200(R"({"success":false,"error_message":"gone"})"));
  auto refused = sr.GetShareInfo("abc123");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "Could not get share info: gone");
  EXPECT_EQ(server.Requests().size(), 2u);

  server.Enqueue(Json200(kShareJson));
  // GetMagnetLink takes a full link like GetShareInfo does, but returns just the magnet link from
  // the answer.
  auto magnet = sr.GetMagnetLink("x/abc123#k");
  ASSERT_TRUE(magnet.ok());
  EXPECT_EQ(*magnet, "magnet:?xt=urn:btih:abc");
}

// Stands in for a share in PublishNewShare: it supplies the fields to send and records what is
// written back. The app version and the cloud upload choice are not set here; PublishNewShare adds
// them to the body itself.
class FakeShare : public PublishableShare {
 public:
  messages::NewShareRequest NewShareFields() const override {
    messages::NewShareRequest r;
    r.FileName = "dir";
    r.FileSize = 42;
    r.IsDirectory = true;
    r.IsEncrypted = encrypted;
    r.NumOfFiles = 3;
    r.Created = 1700000000;
    r.CloudUploadToken = cloudToken;
    return r;
  }
  void setPublishedIdentity(const std::string& url, const std::string& token) override {
    shareUrl = url;
    uploaderToken = token;
  }
  void SetHTTPUploadEndpoint(const std::string& e) override { endpoint = e; }
  bool encrypted = true;
  std::string cloudToken;
  // The endpoint starts with a marker text, so a test can tell an endpoint that was left alone
  // from one overwritten with an empty string.
  std::string shareUrl, uploaderToken, endpoint = "unchanged";
};

TEST_F(ServerRequestsTest, PublishNewShare) {
  auto sr = Make();
  FakeShare share;
  share.cloudToken = "CLOUD-TOKEN-SECRET";
  // The answer carries both an identity and an upload endpoint; the test follows each into the
  // share through its setters.
  server.Enqueue(Json200(
      R"({"success":true,"share_url":"s1","uploader_token":"UP-SECRET","http_upload":{"endpoint":"http://cloud/up","token":"T-SECRET"}})"));
  ASSERT_TRUE(sr.PublishNewShare(share, true).ok());
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/new_share");
  EXPECT_EQ(req.Headers.find("Content-Type")->second, "application/json");
  // Compared as text, which fixes the key order. The final cloud_upload key comes from the second
  // argument of PublishNewShare and is true here.
  EXPECT_EQ(req.Body,
            R"({"file_name":"dir","file_size":42,"is_directory":true,"is_encrypted":true,"num_of_files":3,)"
            R"("created":1700000000,"app_version":"4.5.0","cloud_upload_token":"CLOUD-TOKEN-SECRET","cloud_upload":true})");
  EXPECT_EQ(share.shareUrl, "s1");
  EXPECT_EQ(share.uploaderToken, "UP-SECRET");
  EXPECT_EQ(share.endpoint, "http://cloud/up");
  // Covers the token sent in the request as well as the two that came back in the answer.
  for (const char* secret : {"CLOUD-TOKEN-SECRET", "UP-SECRET", "T-SECRET"}) {
    EXPECT_FALSE(logs.capture->Contains(secret)) << secret;
  }

  // No choice, no token, not encrypted: those keys are left out; an empty
  // endpoint leaves the share's as it was.
  FakeShare plain;
  // A false is_encrypted drops its key from the body, so the service sees no difference between
  // false and absent.
  plain.encrypted = false;
  server.Enqueue(Json200(R"({"success":true,"share_url":"s2","uploader_token":"u","http_upload":{"endpoint":""}})"));
  ASSERT_TRUE(sr.PublishNewShare(plain, std::nullopt).ok());
  EXPECT_EQ(server.Requests().at(1).Body,
            R"({"file_name":"dir","file_size":42,"is_directory":true,"num_of_files":3,"created":1700000000,"app_version":"4.5.0"})");
  EXPECT_EQ(plain.endpoint, "unchanged");

  server.Enqueue(Json200(R"({"success":false,"error_message":"quota"})"));
  auto refused = sr.PublishNewShare(plain, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "Could not create new share: quota");

  // For a status other than 200 the error is built from the status line, and the body "oops" does
  // not appear in it.
  server.Enqueue(Reply(500, "oops"));
  auto failed = sr.PublishNewShare(plain, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "Status code is not 200: 500 Internal Server Error");

  server.Enqueue(Json200("not json"));
  EXPECT_FALSE(sr.PublishNewShare(plain, std::nullopt).ok());
  EXPECT_TRUE(logs.capture->Contains("Could not unmarchal body"));
}

TEST_F(ServerRequestsTest, MagnetLinkAndUnretrievable) {
  auto sr = Make();
  // This default answers whenever nothing is queued; each Enqueue below overrides it for one
  // request.
  server.SetDefault(Json200(R"({"success":true,"upload_file":false})"));
  // With false as the last argument skip_cloud_pull is left out, not written as false; the next
  // call shows the key for true.
  ASSERT_TRUE(sr.PublishMagnetLink("s1", "magnet:?xt=urn:btih:ff", "UP-SECRET", false).ok());
  EXPECT_EQ(server.Requests().at(0).Body,
            R"({"share_url":"s1","magnet_link":"magnet:?xt=urn:btih:ff","uploader_token":"UP-SECRET"})");
  ASSERT_TRUE(sr.PublishMagnetLink("s1", "m", "UP-SECRET", true).ok());
  EXPECT_EQ(server.Requests().at(1).Body,
            R"({"share_url":"s1","magnet_link":"m","uploader_token":"UP-SECRET","skip_cloud_pull":true})");
  EXPECT_FALSE(logs.capture->Contains("UP-SECRET"));

  server.Enqueue(Json200(R"({"success":false,"error_message":"bad token"})"));
  EXPECT_EQ(sr.PublishMagnetLink("s1", "m", "t", false).error().Text(), "Could not set magnet link: bad token");

  // The same refusal gets different wording here than in PublishMagnetLink, and the texts are
  // compared exactly, capitals included.
  server.Enqueue(Json200(R"({"success":false,"error_message":"no"})"));
  EXPECT_EQ(sr.MarkShareUnretrievable("s1", "t").error().Text(), "could not mark share unretrievable: no");
  EXPECT_EQ(server.Requests().back().Target, "/share_unretrievable");
  EXPECT_EQ(server.Requests().back().Body, R"({"share_url":"s1","uploader_token":"t"})");
  // The status is judged first: the empty object in the body plays no part in the error.
  server.Enqueue(Reply(404, "{}"));
  EXPECT_EQ(sr.MarkShareUnretrievable("s1", "t").error().Text(), "Status code is not 200: 404 Not Found");
}

TEST_F(ServerRequestsTest, TorrentInfoAsksByInfoHashFirst) {
  auto sr = Make();
  server.SetDefault(Json200(R"({"success":true,"num_of_downloads":7,"cloud_upload_finished":true,"info_hash":"ab"})"));
  // Both ids are given, yet only info_hash is sent. The share id is used when the hash is empty,
  // as in the second call, where it is escaped.
  auto got = sr.GetTorrentInfo("s1", "ab");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(server.Requests().back().Target, "/torrent_info?info_hash=ab");
  EXPECT_EQ(got->NumOfDownloads, 7);
  EXPECT_TRUE(got->CloudUploadFinished);
  // The answer has no such key, so the client must stamp FetchTime itself.
  EXPECT_NE(got->FetchTime.time_since_epoch().count(), 0);
  ASSERT_TRUE(sr.GetTorrentInfo("a&b=c", "").ok());
  EXPECT_EQ(server.Requests().back().Target, "/torrent_info?share_url=a%26b%3Dc");

  server.Enqueue(Reply(502, "bad gateway"));
  auto failed = sr.GetTorrentInfo("s1", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "Status code is not 200: 502 Bad Gateway");
}

// These calls return nothing, so the request on the server and the log are the only places to see
// their outcome. The reports are GET requests with a JSON body but no Content-Type.
TEST_F(ServerRequestsTest, DownloadReports) {
  {
    auto sr = Make("brndAAAAAAAAAAAAAAAA");
    sr.DownloadStarted("ih1");
    auto req = server.Requests().back();
    EXPECT_EQ(req.Method, "GET");
    EXPECT_EQ(req.Target, "/download_started");
    // Only this report carries app_version, and only the finished one carries peer_id. In both the
    // keys are in alphabetical order.
    EXPECT_EQ(req.Body, R"({"app_version":"4.5.0","info_hash":"ih1","is_cloud_uploader":false})");
    EXPECT_EQ(req.Headers.count("Content-Type"), 0u);
  }
  // The "cloud" prefix of the peer id is what turns is_cloud_uploader to true.
  auto cloud = Make("cloudAAAAAAAAAAAAAAA");
  server.Enqueue(Reply(500, "down"));
  cloud.DownloadFinished("ih2");
  auto req = server.Requests().back();
  EXPECT_EQ(req.Target, "/download_completed");
  EXPECT_EQ(req.Body, R"({"info_hash":"ih2","is_cloud_uploader":true,"peer_id":"cloudAAAAAAAAAAAAAAA"})");
  // A failed report is logged with its URL, status and answer body, and is not passed on to the
  // caller.
  EXPECT_TRUE(logs.capture->Contains("Could not send map: " + server.Url() + "/download_completed, 500 Internal Server Error, down"));
}

TEST_F(ServerRequestsTest, CachedListsComeFromTheSettingsUntilTheyExpire) {
  auto sr = Make();
  server.Enqueue(Json200(R"({"success":true,"validity":600,"trackers":["http://t1","udp://t2"]})"));
  auto first = sr.GetTrackers();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, (std::vector<std::string>{"http://t1", "udp://t2"}));
  // The service's validity of 600 becomes the lifetime of the stored copy, under the key trackers.
  EXPECT_EQ(settings.values["trackers"].validity, std::chrono::seconds(600));
  EXPECT_EQ(server.Requests().back().Target, "/info/trackers");
  auto second = sr.GetTrackers();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(server.Requests().size(), 1u) << "the cached copy answers";

  // validity 0: stored already expired, so the next call asks again.
  server.Enqueue(Json200(
      R"({"success":true,"validity":0,"servers":[{"url":"turn.example:3478","username":"u","credential":"TURN-SECRET"}]})"));
  // Queued for the second call. If that call were wrongly answered from the settings, it would
  // return the first list again and not an empty one.
  server.Enqueue(Json200(R"({"success":true,"validity":0,"servers":[]})"));
  auto turn = sr.GetTurnConfigs();
  ASSERT_TRUE(turn.ok());
  ASSERT_EQ(turn->size(), 1u);
  EXPECT_EQ((*turn)[0].Credential, "TURN-SECRET");
  EXPECT_EQ(settings.values["turn_info"].validity, std::chrono::seconds(0));
  auto again = sr.GetTurnConfigs();
  ASSERT_TRUE(again.ok());
  // An empty list is a valid result, not an error.
  EXPECT_TRUE(again->empty());
  // One request for the trackers and two for the turn servers.
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_FALSE(logs.capture->Contains("TURN-SECRET"));
  EXPECT_TRUE(logs.capture->Contains("fetched new setting for turn_info"));

  // A third list with its own stored copy: the live trackers entry must not answer for it.
  server.Enqueue(Json200(R"({"success":true,"validity":60,"forwarders":["127.0.0.1:9000"]})"));
  auto relays = sr.GetForwardServerAddresses();
  ASSERT_TRUE(relays.ok());
  EXPECT_EQ(*relays, std::vector<std::string>{"127.0.0.1:9000"});
}

// Goes through the ways a fetch can fail, then a stored copy that cannot be decoded. Nothing from
// a failed fetch may be stored, or the error would last as long as its validity.
TEST_F(ServerRequestsTest, CachedListErrors) {
  auto sr = Make();
  server.Enqueue(Json200(R"({"success":false,"error_message":"maintenance"})"));
  EXPECT_EQ(sr.GetTrackers().error().Text(), "Could not get trackers: maintenance");
  server.Enqueue(Reply(503, "later"));
  EXPECT_EQ(sr.GetForwardServerAddresses().error().Text(), "Could not get forward_servers: 503 Service Unavailable");
  // A broken document must not leak the credential through the parser's error.
  server.Enqueue(Json200(std::string("{\"success\":true,\"servers\":[{\"credential\":\"TURN-SECRET\x01\"}]}")));
  // The credential holds a raw control character, which JSON does not allow inside a string, so
  // parsing fails right beside the secret. Both the returned error and the log are searched for
  // it.
  auto broken = sr.GetTurnConfigs();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text().find("TURN-SECRET"), std::string::npos) << broken.error().Text();
  EXPECT_TRUE(logs.capture->Contains("Could not parse turn_info response"));
  EXPECT_FALSE(logs.capture->Contains("TURN-SECRET"));
  // The body of a failed answer can hold credentials too, so here it must stay out of the log,
  // unlike in the download reports.
  server.Enqueue(Reply(500, R"({"servers":[{"credential":"TURN-SECRET2"}]})"));
  EXPECT_FALSE(sr.GetTurnConfigs().ok());
  EXPECT_FALSE(logs.capture->Contains("TURN-SECRET2"));
  // Four fetches have failed by now and none of them wrote to the settings.
  EXPECT_EQ(settings.writes, 0);

  // A stored document whose list does not decode keeps failing until it expires.
  settings.values["trackers"] = {R"({"success":true,"validity":60,"trackers":"not a list"})", std::chrono::seconds(60)};
  size_t before = server.Requests().size();
  EXPECT_FALSE(sr.GetTrackers().ok());
  EXPECT_FALSE(sr.GetTrackers().ok());
  // The stored copy counts as live, so neither call falls back to asking the service.
  EXPECT_EQ(server.Requests().size(), before);
  EXPECT_TRUE(logs.capture->Contains("Could not parse trackers from cached response"));
}

TEST_F(ServerRequestsTest, StartCloudUpload) {
  auto sr = Make();
  // Missing arguments are caught before anything is sent, which the empty request list confirms.
  EXPECT_EQ(sr.StartCloudUpload("", "t", true).error().Text(), "share_url is required");
  EXPECT_EQ(sr.StartCloudUpload("s", "", true).error().Text(), "uploader_token is required");
  EXPECT_TRUE(server.Requests().empty());

  const char* withEndpoint = R"({"success":true,"http_upload":{"endpoint":"http://cloud/up","token":"x"}})";
  server.Enqueue(Json200(withEndpoint));
  EXPECT_EQ(*sr.StartCloudUpload("s", "UP-SECRET", true), "http://cloud/up");
  EXPECT_EQ(server.Requests().back().Body, R"({"share_url":"s","skip_cloud_pull":true,"uploader_token":"UP-SECRET"})");
  EXPECT_EQ(server.Requests().back().Target, "/api/cloud_upload");
  server.Enqueue(Json200(withEndpoint));
  // The same answer as above, but without skip_cloud_pull the endpoint is not handed out: the
  // result is ok and empty. The request leaves the key out as well.
  EXPECT_EQ(*sr.StartCloudUpload("s", "t", false), "");
  EXPECT_EQ(server.Requests().back().Body, R"({"share_url":"s","uploader_token":"t"})");

  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  // The error text is taken from error first, then from error_message, then from a fixed phrase.
  // The body is read for 403 and 500 too, so the status does not appear in the text.
  const Case cases[] = {
      {200, R"({"success":false,"error":"E","error_message":"M"})", "E"},
      {403, R"({"success":false,"error_message":"M"})", "M"},
      {500, R"({"success":false})", "cloud upload failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.Enqueue(Reply(c.status, c.body));
    EXPECT_EQ(sr.StartCloudUpload("s", "t", true).error().Text(), c.error);
  }
  server.Enqueue(Json200("<html>"));
  EXPECT_FALSE(sr.StartCloudUpload("s", "t", true).ok());
  EXPECT_TRUE(logs.capture->Contains("Could not parse cloud upload response"));
}

TEST_F(ServerRequestsTest, ExtraIp) {
  auto sr = Make();
  // An empty info hash is refused before any request goes out.
  EXPECT_EQ(sr.AddExtraIp("", "1.2.3.4", 1, "local", "p", 0).error().Text(), "Info hash is empty");
  EXPECT_TRUE(server.Requests().empty());
  server.Enqueue(Json200("ok"));
  ASSERT_TRUE(sr.AddExtraIp("ab", "10.0.0.1", 6881, "local", "brnd x", 1234).ok());
  // The path is appended to the configured tracker URL. The query is sorted by key whatever the
  // argument order, and the space in the peer id becomes a plus sign.
  EXPECT_EQ(server.Requests().back().Target,
            "/tracker/extra_ip?info_hash=ab&ip=10.0.0.1&left=1234&peer_id=brnd+x&port=6881&type=local");
  server.Enqueue(Reply(400, "bad"));
  EXPECT_EQ(sr.AddExtraIp("ab", "x", 1, "local", "p", 0).error().Text(), "Could not add extra ip: 400 Bad Request");
}

TEST_F(ServerRequestsTest, PeerListDropsSelfAndCloudPeersForACloudPeer) {
  std::vector<messages::PeerInfo> peers = {
      {.InfoHash = "ab", .Ip = "10.0.0.1", .Port = 1, .PeerId = "brndSELF"},
      {.InfoHash = "ab", .Ip = "10.0.0.2", .Port = 2, .Left = 5, .PeerId = "cloudOTHER"},
      {.InfoHash = "ab", .Ip = "::1", .Port = 3, .Type = "local", .PeerId = "brndB"},
      {.InfoHash = "ab", .Ip = "10.0.0.4", .Port = 4, .PeerId = "cloudSELF"},
  };
  // The answer is bencode, and only its body decides whether the call succeeds.
  server.SetDefault({.Status = 404, .Body = messages::PeerInfosToBencode(peers)});  // status is ignored
  {
    auto sr = Make();
    auto got = sr.GetPeersInfo("ab", "brndSELF");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(server.Requests().back().Target, "/tracker/get_peers?info_hash=ab");
    EXPECT_TRUE(got->Success);
    // An ordinary peer loses only its own entry, peers[0]; both cloud peers stay in the list.
    EXPECT_EQ(got->Peers, (std::vector<messages::PeerInfo>{peers[1], peers[2], peers[3]}));
  }
  {
    auto sr = Make();
    auto got = sr.GetPeersInfo("ab", "cloudSELF");
    ASSERT_TRUE(got.has_value());
    // A cloud peer loses its own entry, peers[3], and also the other cloud peer, peers[1]. Make
    // uses the same default id in both blocks, so the id that decides is the argument of
    // GetPeersInfo.
    EXPECT_EQ(got->Peers, (std::vector<messages::PeerInfo>{peers[0], peers[2]}));
    EXPECT_TRUE(logs.capture->Contains("Skipping cloud peer: cloudOTHER"));
  }
  server.SetDefault(Json200(R"({"peers":[]})"));
  // JSON is not bencode, so the result is nullopt, not an empty list.
  EXPECT_FALSE(Make().GetPeersInfo("ab", "brndSELF").has_value());
}

TEST_F(ServerRequestsTest, ConcurrentCallers) {
  // Every caller may run at once; with no live cached copy each one fetches
  // and stores the document, and all of them get the list.
  server.SetDefault(Json200(R"({"success":true,"validity":0,"trackers":["http://t"]})"));
  auto sr = Make();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto got = sr.GetTrackers();
        // The threads only add to an atomic counter; the checks run on the main thread once they
        // are done.
        if (got.ok() && *got == std::vector<std::string>{"http://t"}) ++ok;
      }
    });
  }
  // The callers refer to sr and ok, so they must end before the count is read and before those
  // locals go away.
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 40);
  // 8 threads with 5 calls each. With validity 0 no stored copy is live, so each call makes its
  // own request.
  EXPECT_EQ(server.Requests().size(), 40u);
}

TEST_F(ServerRequestsTest, SilentServiceIsBoundedByTheTimeOut) {
  server.SetDefault({.Hang = true});
  ServerRequestsConfig cfg;
  cfg.Env.ServerUrl = server.Url();
  cfg.DBHandler = &settings;
  // Shorter than the 2000 ms that Make sets. Two calls of about 300 ms each fit well under the 3 s
  // checked below, while repeated tries would push up the request count.
  cfg.Http.Timeout = std::chrono::milliseconds(300);
  cfg.WaitClock = &clock;
  ServerRequests sr(logs.Entry(), std::move(cfg));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sr.GetTrackers().ok());
  EXPECT_FALSE(sr.GetShareInfo("abc").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(server.Requests().size(), 2u) << "a time-out is not retried";
}

TEST_F(ServerRequestsTest, UnreachableServerUrl) {
  ServerRequestsConfig cfg;
  // This text cannot be parsed as a URL, so the calls below have to fail while the request is
  // being built.
  cfg.Env.ServerUrl = "not a url";
  cfg.WaitClock = &clock;
  ServerRequests sr(logs.Entry(), std::move(cfg));
  auto lookup = sr.GetShareInfo("abc");
  ASSERT_FALSE(lookup.ok());
  EXPECT_TRUE(logs.capture->Contains("Could not build share info request: invalid URL"));
  EXPECT_TRUE(clock.Waits().empty()) << "a request that cannot be built is not retried";
  EXPECT_FALSE(sr.GetTrackers().ok());
  EXPECT_FALSE(sr.PublishMagnetLink("a", "b", "c", false).ok());
  // Returns nothing, so the failure shows only in the log. The address there is the configured
  // text with the path put straight after it.
  sr.DownloadStarted("ih");
  EXPECT_TRUE(logs.capture->Contains("Could not create map request :  not a url/download_started invalid URL"));
}

}  // namespace
}  // namespace brindlemo::client
