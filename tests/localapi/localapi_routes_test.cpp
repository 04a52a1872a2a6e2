// The local API's route operations against a fake application: each
// answer byte for byte where it is fixed, the asynchronous create-transfer
// with its progress entry, register-file's rules, stop-share, the share
// states of file-status and status, the openers and the folder listing.
#include "client/localapi/routes_local_api.h"
#include "client/localapi/routes_profiling.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "../support/fake_engine.h"
#include "../utils/log_capture.h"
#include "localapi_routes_fakes.h"
#include "utils/sync.h"
#include "utils_web/json_routines.h"

namespace brindlemo::client::localapi {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::FakePending;
using testing::kPeerId;
using testing::MakeShare;

struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
};

using Op = Status (LocalApiRoutes::*)(utils_web::ResponseWriter&, const Request&);

class LocalApiRoutesTest : public ::testing::Test {
 protected:
  // The per-peer lines get a logger of their own, so tests read them from peerHook while the other
  // log lines are read from logs.
  void SetUp() override {
    peerLogger->AddHook(peerHook);
    routes.SetPeerLog(utils::Entry(peerLogger));
  }

  // The operation as the server's wrapper runs it: an error becomes the
  // error answer.
  Answer Call(Op op, const std::string& method, const std::string& target, const std::string& body = "") {
    // The query is handed over still percent-encoded, so decoding it is the operation's job.
    // RequestURI keeps the whole target, while Path and RawQuery hold its two halves.
    Request r;
    r.Method = method;
    r.RequestURI = target;
    auto q = target.find('?');
    r.Path = target.substr(0, q);
    r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    r.Body = body;
    utils_web::RecordingResponseWriter w;
    // An operation reports failure by returning a Status without writing the answer. HandleError
    // turns that into a 500 whose message carries the "error handling request" label seen in the
    // expected bodies.
    if (auto st = (routes.*op)(w, r); !st.ok()) utils_web::HandleError(w, st.error(), "error handling request");
    auto ct = w.headers.find("Content-Type");
    return {w.status, ct == w.headers.end() ? "" : ct->second, w.body};
  }

  // For operations expected to answer 200. Another status is recorded but does not stop the test,
  // and a body that is not JSON gives a null Json, so the checks that follow fail as well.
  Json CallJson(Op op, const std::string& method, const std::string& target, const std::string& body = "") {
    Answer a = Call(op, method, target, body);
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = JsonParse(a.body);
    return j.ok() ? *j : Json();
  }

  // Declared first, so the capture is already in place when the initializer of routes calls
  // utils::Log().
  utils::testing::ScopedCaptureLogger logs{utils::Level::Info};
  // The per-peer lines' own logger (not the process logger).
  std::shared_ptr<utils::testing::CaptureHook> peerHook = std::make_shared<utils::testing::CaptureHook>();
  std::shared_ptr<utils::Logger> peerLogger = std::make_shared<utils::Logger>(utils::Level::Info);
  FakeHost host;
  prepareProgressRegistry registry;
  std::mutex registerFileMu;
  // Declared last because it is built on the host, registry and mutex above. It is therefore
  // destroyed first, before anything its operations use.
  LocalApiRoutes routes{host, registry, registerFileMu, utils::Log()};
};

TEST_F(LocalApiRoutesTest, FixedAnswersByteForByte) {
  // One request with its exact answer. The name appears only in the failure trace.
  struct Case {
    std::string name;
    Op op;
    std::string method, target, body;
    int status;
    std::string want;
  };
  // The %20 shows that the query is decoded before use: the expected answer quotes the share url
  // as "nope x" in two places.
  const std::string notFound = "/file-status?share_url=nope%20x";
  // Two kinds of failure appear here. Some operations write their own answer with status 200 and
  // "success":false, as for an unknown info_hash; others return an error, which becomes a 500. The
  // bodies are compared as text, so key order counts, and it differs between the two kinds. The
  // PUT row has a share url in both query and body and still gets "no share url given", so neither
  // is read for that method. The R"j( delimiter is needed because that text itself contains a
  // parenthesis followed by a quote.
  const Case cases[] = {
      {"prepare-progress of an unknown id", &LocalApiRoutes::PrepareProgress, "GET", "/prepare-progress?id=zz", "", 200,
       R"({"success":true,"found":false,"phase":"","done":0,"total":0})"},
      {"prepare-progress without id", &LocalApiRoutes::PrepareProgress, "GET", "/prepare-progress", "", 500,
       R"({"success":false,"error_message":"error: error handling request: no progress id given"})"},
      {"set-tracker-params without info_hash", &LocalApiRoutes::SetTrackerParams, "POST", "/set-tracker-params",
       R"({"params":{"a":"b"}})", 200, R"({"error_message":"no info_hash given","success":false})"},
      {"set-tracker-params of an unknown share", &LocalApiRoutes::SetTrackerParams, "POST", "/set-tracker-params",
       R"({"info_hash":"00ff"})", 200, R"({"error_message":"404 - no active share for info_hash 00ff","success":false})"},
      {"set-tracker-params with an empty body", &LocalApiRoutes::SetTrackerParams, "POST", "/set-tracker-params", "",
       500, R"({"success":false,"error_message":"error: error handling request: unexpected end of JSON input"})"},
      {"file-status without share url", &LocalApiRoutes::FileStatus, "GET", "/file-status", "", 200,
       R"({"error_message":"No share url given","success":false})"},
      {"file-status of an unregistered share", &LocalApiRoutes::FileStatus, "GET", notFound, "", 200,
       R"({"success":false,"file_found":false,"file_state":"DOWNLOADED_FILE_ACTIVE","file_status":{"file_found":false,)"
       R"("file_name":"","file_size":0,"share_url":"nope x","file_state":"DOWNLOADED_FILE_ACTIVE","is_uploader":false,)"
       R"("uploader_token":"","is_directory":false,"num_of_files":0,"created":0,"is_hashing_pieces":false,)"
       R"("upload_file":false,"app_version":"","magnet_link":"","torrent_state":"","num_of_downloads":0,)"
       R"("modification":false,"is_missing":false,"is_modified":false,"had_at_least_one_seeder":false,)"
       R"("cloud_upload_finished":false,"cloud_upload_active":false,"cloud_upload_completed":false,"parent_dir":"",)"
       R"("info_hash":"","download_rate":0,"upload_rate":0,"download_complete":false,"peers":null,)"
       R"("peer_connections":null,"num_peers":0,"remaining_seconds":0,"seeder_online":false,"progress":0},)"
       R"j("error_message":"404 - Could not find file for given share url (nope x)"})j"},
      {"status without shares", &LocalApiRoutes::Status, "GET", "/status", "", 200,
       R"({"success":true,"status":{"installed":true},"files":null,"client":{"version":"4.5.0",)"
       R"("peer_id":"brndAAAAAAAAAAAAAAAA"},"env":"test"})"},
      {"register-file without share url", &LocalApiRoutes::RegisterFile, "POST", "/register-file",
       R"({"key_fragment":"k"})", 500,
       R"({"success":false,"error_message":"error: error handling request: no share url given"})"},
      {"stop-share", &LocalApiRoutes::StopShare, "POST", "/stop-share", R"({"share_url":"abc"})", 200,
       R"({"success":true})"},
      {"open-file with PUT", &LocalApiRoutes::OpenFile, "PUT", "/open-file?share_url=abc",
       R"({"share_url":"abc"})", 500,
       R"({"success":false,"error_message":"error: error handling request: no share url given"})"},
      {"open-directory of an unknown share", &LocalApiRoutes::OpenDirectory, "GET", "/open-directory?share_url=q", "",
       500,
       R"({"success":false,"error_message":"error: error handling request: Could not find share for given share url: q"})"},
      {"browseFiles of a missing folder", &LocalApiRoutes::BrowseFiles, "GET", "/browseFiles?path=/no/such/dir", "",
       200, R"({"success":true,"env":"test","files":null,"path":"/no/such/dir"})"},
      {"browseFiles without path lists the home folder", &LocalApiRoutes::BrowseFiles, "GET", "/browseFiles", "", 200,
       R"({"success":true,"env":"test","files":null,"path":"/nonexistent-home"})"},
  };
  // All rows run against the same host and routes, so what one row leaves behind is visible to the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(c.op, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    // Holds for the 500 rows too: errors are JSON answers like the rest.
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.body, c.want);
  }
  // Exactly one cancel across the whole table, so no row other than stop-share reached it.
  EXPECT_EQ(host.cancelled, std::vector<std::string>{"abc"});
}

TEST_F(LocalApiRoutesTest, StopShareFailureIsTheErrorAnswer) {
  // The host's refusal has to reach the caller as a 500 with the host's own text at the end of the
  // message.
  host.cancelError = Error("share not found");
  Answer a = Call(&LocalApiRoutes::StopShare, "POST", "/stop-share", R"({})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"success":false,"error_message":"error: error handling request: share not found"})");
  // An empty share URL is passed on unchanged.
  EXPECT_EQ(host.cancelled, std::vector<std::string>{""});
  Answer bad = Call(&LocalApiRoutes::StopShare, "POST", "/stop-share", "");
  EXPECT_EQ(bad.status, 500);
}

TEST_F(LocalApiRoutesTest, AsyncCreateTransferAnswersAtOnceAndFinishesInTheBackground) {
  // With both a progress id and "async", the answer comes back before the share is prepared. The
  // share url, tokens and key must therefore be known at the start, and "accepted" marks that the
  // work is still going on.
  Answer a = Call(&LocalApiRoutes::CreateTransfer, "POST", "/create-transfer",
                  R"({"file":"/tmp/f.bin","cloud_upload_token":"ct","progress_id":"p1","async":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"success":true,"env":"test","share_url":"s1","uploader_token":"ut","key_fragment":"kf",)"
                    R"("accepted":true})");
  // The request's file and cloud token arrive unchanged. Encryption is the default, since the body
  // does not mention no_encryption.
  EXPECT_EQ(host.startArgs, (std::vector<std::string>{"/tmp/f.bin", "ct", "encrypt"}));
  ASSERT_NE(host.pending, nullptr);
  // The pointer is last used to fire the release; after that the background task may run to its
  // end.
  FakePending* pending = host.pending;

  // Waiting for the event rather than sleeping makes the next poll deterministic: the task has
  // reported 5 of 10 and is held there until the release.
  ASSERT_TRUE(pending->hashing.WaitFor(5s));
  EXPECT_EQ(Call(&LocalApiRoutes::PrepareProgress, "GET", "/prepare-progress?id=p1").body,
            R"({"success":true,"found":true,"phase":"Hashing","done":5,"total":10})");

  // The order matters: WaitForTasks waits for the very task that is being held, so the release has
  // to come first.
  pending->release.Fire();
  routes.WaitForTasks();
  // The finished entry stays readable under its id. Its counters are back at 0, "finished" appears
  // for the first time, and the result is the earlier answer without "accepted".
  EXPECT_EQ(Call(&LocalApiRoutes::PrepareProgress, "GET", "/prepare-progress?id=p1").body,
            R"({"success":true,"found":true,"phase":"Done","done":0,"total":0,"finished":true,)"
            R"("result":{"success":true,"env":"test","share_url":"s1","uploader_token":"ut","key_fragment":"kf"}})");
}

TEST_F(LocalApiRoutesTest, AsyncCreateTransferFailuresEndInTheEntry) {
  struct Case {
    std::string name;
    // Each row sets one of the two: error is returned as a failed result, thrown is raised as an
    // exception. The first reaches the progress entry word for word, while the second gets the
    // prefix "preparing the share failed: ".
    std::optional<std::string> error, thrown;
    std::string want, logged;
  };
  const Case cases[] = {
      {"Finish fails", "seeding failed", std::nullopt, "seeding failed",
       "error: async create-transfer for s1 failed: seeding failed"},
      {"Finish throws", std::nullopt, "bad state", "preparing the share failed: bad state",
       "error: async create-transfer for s1 panicked: bad state"},
  };
  // Finished entries stay in the registry, which the rows share, so each row needs a new id: p1,
  // then p2.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    Answer a = Call(&LocalApiRoutes::CreateTransfer, "POST", "/create-transfer",
                    R"({"file":"/x","no_encryption":true,"progress_id":")" + id + R"(","async":true})");
    ASSERT_EQ(a.status, 200);
    // With no_encryption there is no key, and the key_fragment field is left out rather than
    // written empty.
    EXPECT_EQ(a.body, R"({"success":true,"env":"test","share_url":"s1","uploader_token":"ut","accepted":true})");
    // The outcome is set while the task is still held. Setting it after the release would race
    // with the task reading it.
    if (c.error) host.pending->result = Error(*c.error);
    host.pending->throwText = c.thrown;
    host.pending->release.Fire();
    routes.WaitForTasks();
    // The failure can only show here, because the create request itself was already answered with
    // 200.
    Json j = CallJson(&LocalApiRoutes::PrepareProgress, "GET", "/prepare-progress?id=" + id);
    EXPECT_EQ(j["finished"], true);
    EXPECT_EQ(j["error_message"], c.want);
    EXPECT_FALSE(j.contains("result"));
    // The captured lines add up over the rows, so the expected line is searched for instead of
    // comparing the whole list.
    auto lines = logs.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end());
  }
}

// A failure before the background work begins goes straight to the caller as a 500. No entry may
// remain, or a page polling p9 would follow a share that does not exist.
TEST_F(LocalApiRoutesTest, AsyncCreateTransferThatCannotStartLeavesNoEntry) {
  host.startError = Error("path not found");
  Answer a = Call(&LocalApiRoutes::CreateTransfer, "POST", "/create-transfer",
                  R"({"file":"/x","progress_id":"p9","async":true})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"success":false,"error_message":"error: error handling request: path not found"})");
  EXPECT_FALSE(registry.get("p9"));
}

TEST_F(LocalApiRoutesTest, SyncCreateTransferFollowsProgressOnlyWhileRunning) {
  // The hook looks into the registry from inside the host's share call, the only time at which the
  // entry of a synchronous request exists. It stays set for later calls and overwrites during, so
  // during is checked before the next request.
  std::optional<prepareEntry> during;
  host.duringShareFile = [&] { during = registry.get("p2"); };
  // async without a progress id is the synchronous form.
  Answer a = Call(&LocalApiRoutes::CreateTransfer, "POST", "/create-transfer",
                  R"({"file":"/tmp/g.bin","progress_id":"p2"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"success":true,"env":"test","share_url":"s2","uploader_token":"ut2","key_fragment":"kf2"})");
  // Checked with ASSERT because the next line dereferences the optional.
  ASSERT_TRUE(during);
  EXPECT_EQ(during->progress.Phase, "Hashing");
  // The synchronous answer already holds the result, so the entry is removed once the call ends,
  // unlike the asynchronous form, where it is the only place to find the outcome.
  EXPECT_FALSE(registry.get("p2"));

  // "async" has no effect without a progress id, since nobody could ask for the outcome: the full
  // answer comes back without "accepted".
  Answer noId = Call(&LocalApiRoutes::CreateTransfer, "POST", "/create-transfer",
                     R"({"file":"/tmp/g.bin","async":true,"no_encryption":true})");
  EXPECT_EQ(noId.body, R"({"success":true,"env":"test","share_url":"s2","uploader_token":"ut2"})");

  host.startError = Error("no such file");
  Answer failed = Call(&LocalApiRoutes::CreateTransfer, "POST", "/create-transfer", R"({"file":"/x","progress_id":"p3"})");
  EXPECT_EQ(failed.status, 500);
  // The entry is removed on the failure path as well.
  EXPECT_FALSE(registry.get("p3"));

  Answer notJson = Call(&LocalApiRoutes::CreateTransfer, "POST", "/create-transfer", "nope");
  EXPECT_EQ(notJson.status, 500);
}

TEST_F(LocalApiRoutesTest, RegisterFileRules) {
  const std::string ok = R"({"is_uploader":false,"success":true})";
  // A key fragment for a share the service calls unencrypted.
  Answer a = Call(&LocalApiRoutes::RegisterFile, "POST", "/register-file",
                  R"({"share_url":"https://x/abc#SECRETKEY","key_fragment":"kfrag"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, ok);
  // The service lookup gets the link exactly as posted, fragment included, although the record is
  // stored under the bare id "abc".
  EXPECT_EQ(host.fetched, std::vector<std::string>{"https://x/abc#SECRETKEY"});
  auto share = host.GetSharedFile("abc");
  ASSERT_TRUE(share);
  // The service says the share is not encrypted, but the posted key fragment decides. The key
  // comes from the key_fragment field, not from the part of the link after the #.
  EXPECT_TRUE(share->GetIsEncrypted());
  EXPECT_EQ(share->GetKeyFragment(), "kfrag");
  EXPECT_EQ(share->GetFilePath(), "/home/u/Downloads/movie.mkv");
  auto lines = logs.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning: share https://x/abc has a key fragment but is_encrypted=false; treating as encrypted"),
            lines.end());
  // The link's fragment is a key, so it must not appear in any captured line. The warning above
  // shows the form that is logged: the link cut off before the #.
  for (const auto& l : lines) EXPECT_EQ(l.find("SECRETKEY"), std::string::npos) << l;

  // Already registered: the registered record stays as it was.
  Answer again = Call(&LocalApiRoutes::RegisterFile, "POST", "/register-file",
                      R"({"share_url":"abc","key_fragment":"other"})");
  EXPECT_EQ(again.body, ok);
  // Compares the pointers, so replacing the record with an equal one would fail too. The bare id
  // posted here and the full link posted before lead to the same record.
  EXPECT_EQ(host.GetSharedFile("abc"), share);
  EXPECT_EQ(share->GetKeyFragment(), "kfrag");

  // Encrypted without a key fragment: a warning, and it is registered.
  host.fetchedId = "enc";
  // The id was changed along with this flag because "abc" is already registered, and a repeated
  // registration leaves the old record alone.
  host.fetchedEncrypted = true;
  EXPECT_EQ(Call(&LocalApiRoutes::RegisterFile, "POST", "/register-file", R"({"share_url":"enc"})").body, ok);
  EXPECT_TRUE(host.GetSharedFile("enc"));
  // Lines() was copied into a local earlier, so it has to be read again to see the new warning.
  lines = logs.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning: encrypted share enc registered without a key fragment; the saved file will be "
                      "ciphertext"),
            lines.end());

  // "zzz" is not registered yet, so its answer depends on the fetch, whose error text is passed on
  // to the caller.
  host.fetchError = Error("This version of the client is too old");
  Answer old = Call(&LocalApiRoutes::RegisterFile, "POST", "/register-file", R"({"share_url":"zzz"})");
  EXPECT_EQ(old.status, 500);
  EXPECT_EQ(old.body,
            R"({"success":false,"error_message":"error: error handling request: This version of the client is too old"})");
}

// A registered share without a torrent differs from an unregistered one in more than file_found:
// torrent_state is "no_torrent", app_version is filled in, peers and peer_connections are {}
// instead of null, and remaining_seconds is -1 instead of 0.
TEST_F(LocalApiRoutesTest, FileStatusOfARegisteredShareWithoutTorrent) {
  auto share = MakeShare("dl1", "movie.mkv");
  ASSERT_TRUE(share->SetDownloadDir("/home/u/Downloads").ok());
  host.Add(share);
  Answer a = Call(&LocalApiRoutes::FileStatus, "GET", "/file-status?share_url=dl1");
  // A file-status request starts refreshes in the background. They are waited for here, so none is
  // still running when the test ends.
  routes.WaitForTasks();
  EXPECT_EQ(a.body,
            R"({"success":true,"file_found":true,"file_state":"DOWNLOADED_FILE_ACTIVE","file_status":{"file_found":true,)"
            R"("file_name":"movie.mkv","file_size":0,"share_url":"dl1","file_state":"DOWNLOADED_FILE_ACTIVE",)"
            R"("is_uploader":false,"uploader_token":"","is_directory":false,"num_of_files":0,"created":0,)"
            R"("is_hashing_pieces":false,"upload_file":false,"app_version":"4.5.0","magnet_link":"",)"
            R"("torrent_state":"no_torrent","num_of_downloads":0,"modification":false,"is_missing":false,)"
            R"("is_modified":false,"had_at_least_one_seeder":false,"cloud_upload_finished":false,)"
            R"("cloud_upload_active":false,"cloud_upload_completed":false,"parent_dir":"/home/u/Downloads",)"
            R"("info_hash":"","download_rate":0,"upload_rate":0,"download_complete":false,"peers":{},)"
            R"("peer_connections":{},"num_peers":0,"remaining_seconds":-1,"seeder_online":false,"progress":0}})");
}

// Builds a peer that differs from the others in id, port, pieces and rate. Each one carries the
// same marker as its cloud token, which lets a test search the log for it.
torrentclient::PeerInfo Peer(const std::string& id, uint16_t port, std::vector<bool> pieces, int downRate) {
  torrentclient::PeerInfo p;
  p.peer_id = id;
  p.transport = "tcp";
  p.ip = "127.0.0.1";
  p.port = port;
  p.pieces = std::move(pieces);
  p.download_rate = downRate;
  p.cloud_token = "CLOUDSECRET";
  return p;
}

TEST_F(LocalApiRoutesTest, FileStatusPeersAndSeeders) {
  auto share = MakeShare("up1", "f.bin", "ut", "kf");
  auto torrent = brindlemo::testing::FakeTorrent::Make(1);
  // Three pieces of 1000 bytes, 3000 in all. Marking piece 0 as had and written leaves 2000 bytes
  // to fetch.
  torrent->SetInfo(3, 1000, 3000);
  torrent->SetPieceHad(0);
  torrent->SetPieceWritten(0);
  // The first peer holds one piece of three, which gives 33.33 percent; the second holds all three
  // and so counts as the seeder. Their rates add up to 150 bytes per second, and 2000 / 150 =
  // 13.33 is cut to the 13 seconds expected below.
  torrent->SetPeers({Peer("brndPEER1xxxxxxxxxxx", 6001, {true, false, false}, 100),
                     Peer("cloudPEER2xxxxxxxxxx", 6002, {true, true, true}, 50)});
  share->SetTorrent(torrent);
  host.Add(share);

  Json j = CallJson(&LocalApiRoutes::FileStatus, "GET", "/file-status?share_url=up1");
  // A reference into j, so j must outlive it.
  const Json& s = j["file_status"];
  EXPECT_EQ(s["key_fragment"], "kf");
  EXPECT_EQ(s["is_uploader"], true);
  EXPECT_EQ(s["num_peers"], 2);
  EXPECT_EQ(s["had_at_least_one_seeder"], true);
  EXPECT_EQ(s["seeder_online"], true);
  // 2000 bytes missing at 150 bytes/s.
  EXPECT_EQ(s["remaining_seconds"], 13);
  // A connected peer with a cloud-style id and every piece does not set this flag; this manager's
  // own torrent is still incomplete.
  EXPECT_EQ(s["cloud_upload_finished"], false);
  const Json& p1 = s["peers"]["brndPEER1xxxxxxxxxxx"];
  // Compared as text to fix the field order and the rounding to two decimals.
  EXPECT_EQ(JsonDump(p1),
            R"({"peer_id":"brndPEER1xxxxxxxxxxx","connected_since":0,"active":true,"progress":33.33,)"
            R"("estimated_progress":33.33,"up_speed":0,"ip":"127.0.0.1:6001"})");
  // Dumped because a numeric comparison would also accept 100.0; a whole percentage has to be
  // written without a fraction.
  EXPECT_EQ(JsonDump(s["peers"]["cloudPEER2xxxxxxxxxx"]["progress"]), "100");
  EXPECT_EQ(JsonDump(s["peer_connections"]), "{}");

  // Two lines per peer on the per-peer logger; never the cloud token.
  auto lines = peerHook->Lines();
  // Two peers with two lines each. The second line of a pair lists the indexes of the pieces held,
  // here only 0.
  ASSERT_EQ(lines.size(), 4u);
  // rfind with position 0 tests for a prefix; the rest of the line is not fixed here.
  EXPECT_EQ(lines[0].rfind("info: peer 127.0.0.1:6001 stats: torrentclient.PeerInfo{", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "info: Peer Pieces for brndPEER1xxxxxxxxxxx: 0");
  for (const auto& l : lines) EXPECT_EQ(l.find("CLOUDSECRET"), std::string::npos);
  routes.WaitForTasks();
}

TEST_F(LocalApiRoutesTest, CloudFlagOnlyForACloudPeerWithEveryPiece) {
  auto share = MakeShare("up2", "f.bin", "ut");
  auto torrent = brindlemo::testing::FakeTorrent::Make(2);
  torrent->SetInfo(2, 1000, 2000);
  torrent->CompleteAll();
  share->SetTorrent(torrent);
  host.Add(share);
  // The torrent is complete, but the host's peer id is not a cloud one, so the flag stays false.
  EXPECT_EQ(CallJson(&LocalApiRoutes::FileStatus, "GET", "/file-status?share_url=up2")["file_status"]
                    ["cloud_upload_finished"],
            false);
  // Only the host's own peer id changes between the two requests, so it alone turns the flag on.
  host.peerId = "cloudXXXXXXXXXXXXXXX";
  EXPECT_EQ(CallJson(&LocalApiRoutes::FileStatus, "GET", "/file-status?share_url=up2")["file_status"]
                    ["cloud_upload_finished"],
            true);
  routes.WaitForTasks();
}

TEST_F(LocalApiRoutesTest, StatusListsSharesByName) {
  // Added as b, B, a and expected as B, a, b: the order is by byte value, where capitals come
  // before small letters, and not by insertion or ignoring case.
  host.Add(MakeShare("1", "b"));
  host.Add(MakeShare("2", "B"));
  host.Add(MakeShare("3", "a", "ut", "kf"));
  Json j = CallJson(&LocalApiRoutes::Status, "GET", "/status");
  ASSERT_EQ(j["files"].size(), 3u);
  EXPECT_EQ(j["files"][0]["file_name"], "B");
  EXPECT_EQ(j["files"][1]["file_name"], "a");
  EXPECT_EQ(j["files"][2]["file_name"], "b");
  const Json& a = j["files"][1];
  EXPECT_EQ(a["key_fragment"], "kf");
  // The status list gives less detail than file-status: for a share without a torrent, peers are
  // null and remaining_seconds is 0, where file-status gives {} and -1.
  EXPECT_TRUE(a["peers"].is_null());
  EXPECT_TRUE(a["peer_connections"].is_null());
  EXPECT_EQ(a["remaining_seconds"], 0);
  EXPECT_EQ(a["app_version"], "4.5.0");
  // A share without a key has no key_fragment field at all.
  EXPECT_FALSE(j["files"][0].contains("key_fragment"));
}

TEST_F(LocalApiRoutesTest, SetTrackerParamsHandsThemToTheShare) {
  auto share = MakeShare("t1", "f");
  // The operation finds the share by its info hash, not by its share url. The same hash gives the
  // 404 answer in the table above, where no share has it.
  share->SetInfoHash("00ff");
  host.Add(share);
  Answer a = Call(&LocalApiRoutes::SetTrackerParams, "POST", "/set-tracker-params",
                  R"({"info_hash":"00ff","params":{"k":"v"}})");
  EXPECT_EQ(a.body, R"({"success":true})");
  auto params = share->GetTrackerParams();
  // The parameters may be absent, so this has to hold before they are dereferenced.
  ASSERT_TRUE(params);
  EXPECT_EQ(params->at("k"), "v");
}

TEST_F(LocalApiRoutesTest, OpenersGetThePathAsIs) {
  // The name holds spaces, a semicolon and a tilde, which a shell would interpret. The path has to
  // reach the opener as one unchanged string, without quoting or splitting.
  auto share = MakeShare("o1", "my file; rm -rf ~.txt");
  ASSERT_TRUE(share->SetDownloadDir("/home/u/Down loads").ok());
  host.Add(share);
  // Success is an empty body here, not a JSON object. This call takes the share url from the query
  // and the next one from a POST body, which covers both ways of passing it.
  EXPECT_EQ(Call(&LocalApiRoutes::OpenFile, "GET", "/open-file?share_url=o1").body, "");
  EXPECT_EQ(Call(&LocalApiRoutes::OpenDirectory, "POST", "/open-directory", R"({"share_url":"o1"})").body, "");
  // Opening the file passes the folder and name joined; opening the directory passes the folder
  // alone.
  EXPECT_EQ(host.opened, (std::vector<std::string>{"/home/u/Down loads/my file; rm -rf ~.txt", "/home/u/Down loads"}));
  EXPECT_EQ(Call(&LocalApiRoutes::OpenFile, "POST", "/open-file", "").status, 500);
}

TEST_F(LocalApiRoutesTest, BrowseFilesListsByNameWithFolderTypes) {
  // The process id keeps parallel runs apart, and the removal that follows clears what an earlier
  // run with the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("br-browse-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "b.txt") << "x";
  // A link to a folder is expected as "file" below: the type describes the entry itself and the
  // link is not followed.
  std::filesystem::create_directory_symlink(dir / "sub", dir / "a-link");
  // The trailing slash is deliberate: path is echoed with it, while each hash still has a single
  // slash before the name.
  Json j = CallJson(&LocalApiRoutes::BrowseFiles, "GET", "/browseFiles?path=" + dir.string() + "/");
  // Removed before the checks, so a failing check leaves nothing behind; the answer is already
  // parsed into j.
  std::filesystem::remove_all(dir);
  const std::string d = dir.string();
  // Entries are sorted by name alone, and folders are not grouped: "sub" comes last.
  EXPECT_EQ(JsonDump(j["files"]), R"([{"name":"a-link","type":"file","id":"a-link","hash":")" + d + R"(/a-link"},)" +
                                      R"({"name":"b.txt","type":"file","id":"b.txt","hash":")" + d + R"(/b.txt"},)" +
                                      R"({"name":"sub","type":"folder","id":"sub","hash":")" + d + R"(/sub"}])");
  EXPECT_EQ(j["path"], d + "/");
}

// The two answers differ on a list that is present but empty: the status
// writes [], the listing null.
TEST(LocalApiListAnswersTest, EmptyListIsAnArrayInStatusAndNullInListing) {
  messages::StatusResponse status;
  // Files is optional, and emplace() makes it present but empty, which is a different state from
  // reset() below.
  status.Files.emplace();
  EXPECT_EQ(JsonDump(Json(status)["files"]), "[]");
  status.Files.reset();
  EXPECT_EQ(JsonDump(Json(status)["files"]), "null");

  messages::FileBrowserDirectoryResponse listing;
  listing.Files.emplace();
  EXPECT_EQ(JsonDump(Json(listing)["files"]), "null");
  // With one entry the listing is an ordinary array, so null stands only for having nothing to
  // show.
  listing.Files->push_back({"a", "file", "a", "/a"});
  EXPECT_EQ(JsonDump(Json(listing)["files"]), R"([{"name":"a","type":"file","id":"a","hash":"/a"}])");
}

TEST(SlashDirTest, FolderPart) {
  EXPECT_EQ(SlashDir("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(SlashDir("/c.txt"), "/");
  EXPECT_EQ(SlashDir("c.txt"), ".");
  EXPECT_EQ(SlashDir(""), ".");
  // The last element is dropped and the rest is cleaned: the double slash collapses and "b/.."
  // cancels out, leaving "a/c". A name without a slash gives ".", never an empty string.
  EXPECT_EQ(SlashDir("a//b/../c/d"), "a/c");
}

}  // namespace
}  // namespace brindlemo::client::localapi

namespace brindlemo::client::localapi {
namespace {

TEST(ProfilingPagesTest, AnswersWhatLinuxCanGive) {
  struct Case {
    std::string path;
    int status;
    std::string bodyStart;
  };
  // Pages that are recognised but cannot be served answer 501, while an unknown name gets 404.
  // Only the beginning of each body is given, since the rest is not fixed here.
  const Case cases[] = {
      {"/debug/pprof/", 200, "brindlemo manager profiling\n"},
      {"/debug/pprof/profile/", 501, "profile is not available"},
      {"/debug/pprof/trace/", 501, "trace is not available"},
      {"/debug/pprof/symbol/", 501, "symbol is not available"},
      {"/debug/pprof/heap", 404, "Unknown profile\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r;
    r.Method = "GET";
    r.Path = c.path;
    utils_web::RecordingResponseWriter w;
    ServeProfiling(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body.rfind(c.bodyStart, 0), 0u) << w.body;
    // Without this header a browser keeps scripts of other origins from reading the pages.
    EXPECT_EQ(w.headers.find("Access-Control-Allow-Origin"), w.headers.end());
  }
  // Checked apart from the table because the body depends on how the test program was started;
  // only its being non-empty can be expected.
  Request r;
  r.Path = "/debug/pprof/cmdline/";
  utils_web::RecordingResponseWriter w;
  ServeProfiling(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.body.empty());
}

TEST(ProfilingPagesTest, CommandLineLeavesSecretsOut) {
  // Three forms are covered: the argument after -c, the part of a link after #, and the value
  // after --cloud-upload-token=. The names stay readable and only the values are replaced. The
  // arguments are separated by NUL characters, so the expected text needs its length of 83;
  // without it the string would end after "brindlemo".
  EXPECT_EQ(RedactedCommandLine({"brindlemo", "-c", "TOKEN", "https://x/abc#KEY", "--cloud-upload-token=T2", "-v"}),
            std::string("brindlemo\0-c\0[redacted]\0https://x/abc#[redacted]\0--cloud-upload-token=[redacted]\0-v", 83));
}

}  // namespace
}  // namespace brindlemo::client::localapi

namespace brindlemo::client::localapi {
namespace {

// Counts the service calls of a share's refreshes; each fails, as a slow or
// unreachable service would after its time-out.
class CountingService : public ShareService {
 public:
  Result<messages::ShareInfoResponse> GetShareInfo(const std::string&) override {
    shareInfo++;
    return Error("service unreachable");
  }
  Result<messages::TorrentInfoResponse> GetTorrentInfo(const std::string&, const std::string&) override {
    torrentInfo++;
    return Error("service unreachable");
  }
  // This call has no error to return, so an empty optional stands for the failure.
  std::optional<messages::PeersInfoResponse> GetPeersInfo(const std::string&, const std::string&) override {
    peersInfo++;
    return std::nullopt;
  }
  void DownloadFinished(const std::string&) override {}
  // Atomic because the refreshes run in the background, possibly at the same time.
  std::atomic<int> shareInfo{0}, torrentInfo{0}, peersInfo{0};
};

TEST(LocalApiRoutesRefreshTest, EveryFileStatusStartsThreeRefreshesThatEndWithTheRoutes) {
  utils::testing::ScopedCaptureLogger logs{utils::Level::Info};
  CountingService service;
  testing::FakeHost host;
  ShareEnv env;
  // The share only borrows the service, which is declared earlier in the test and so outlives the
  // share and the routes.
  env.service = &service;
  auto share = ShareInfo::New(env);
  share->EditFields([](ShareFields& f) {
    f.ShareUrl = "r1";
    f.FileName = "f";
  });
  host.Add(share);
  prepareProgressRegistry registry;
  std::mutex mu;
  LocalApiRoutes routes(host, registry, mu, utils::Log());
  Request r;
  r.Method = "GET";
  // Only the query is filled in: the operation is called directly, so no path is needed to select
  // it.
  r.RawQuery = "share_url=r1";
  for (int i = 0; i < 2; ++i) {
    utils_web::RecordingResponseWriter w;
    ASSERT_TRUE(routes.FileStatus(w, r).ok());
    EXPECT_EQ(w.status, 200);
  }
  // Both requests may return before their refreshes are done, so the counters are read only after
  // this wait. Two requests with three refreshes each make six calls, two per counter.
  routes.WaitForTasks();
  // Nothing was fetched, so nothing throttles the second request's refreshes.
  EXPECT_EQ(service.shareInfo.load(), 2);
  EXPECT_EQ(service.torrentInfo.load(), 2);
  EXPECT_EQ(service.peersInfo.load(), 2);
}

}  // namespace
}  // namespace brindlemo::client::localapi
