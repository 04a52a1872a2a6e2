// The local API's routes over the real share road: a manager built from
// the real parts (database, service client on the stand-in, loopback
// engine, share host) creates a share through an asynchronous
// create-transfer, the page-side polling sees its phases to the end, and
// file-status and status describe it; a second manager registers the
// share's link through register-file and downloads it.
#include <gtest/gtest.h>

#include "client/localapi/browser_interaction.h"
#include "client/localapi/routes_local_api.h"
#include "client/localapi/routes_share_host.h"
#include "client/share/prepare_progress.h"
#include "support/file_contents.h"
#include "support/mainroad_harness.h"
#include "support/road_fixture.h"
#include "utils/sync.h"
#include "utils_web/json_routines.h"

namespace brindlemo::client::localapi {
namespace {

using namespace std::chrono_literals;
using brindlemo::testing::ReadAll;

// One manager's routes over its share host.
struct RoutedManager {
  // Env and PeerId are filled in before the routes are installed, and a road without an engine
  // gets an empty peer id. The routes work on pointers into road, so road is declared first and is
  // destroyed after the other members.
  RoutedManager(const std::string& home, const std::string& url) : road(home, url) {
    road.app->Env = utils::Environment{"local", url, "local.db"};
    road.app->PeerId = road.engine ? road.engine->PeerId() : "";
    ShareHostRoutesDeps deps;
    deps.App = &road.app->apiHooks;
    deps.Host = road.host.get();
    installed = InstallLocalApiRoutes(server, std::move(deps));
    routes = installed.Routes.get();
  }
  // Releases the routes in the destructor body, while server and road are still whole. The raw
  // pointer kept in routes must not be used after this.
  ~RoutedManager() { installed.Routes.reset(); }

  // Runs one operation through a member pointer, so method and path only fill the request and
  // select nothing. A returned error is recorded as a test failure without stopping the test, and
  // a body that is not JSON comes back as a null Json.
  Json Call(brindlemo::Status (LocalApiRoutes::*op)(utils_web::ResponseWriter&, const Request&),
            const std::string& method, const std::string& target, const std::string& body = "") {
    Request r;
    r.Method = method;
    auto q = target.find('?');
    // "/prepare-progress?id=road-1" splits into the path "/prepare-progress" and the query
    // "id=road-1". Without a question mark q is npos, and substr then takes the whole target.
    r.Path = target.substr(0, q);
    r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    r.Body = body;
    utils_web::RecordingResponseWriter w;
    auto st = ((*routes).*op)(w, r);
    EXPECT_TRUE(st.ok()) << target << ": " << (st.ok() ? "" : st.error().Text());
    auto j = JsonParse(w.body);
    return j.ok() ? *j : Json();
  }

  brindlemo::testing::RoadManager road;
  // Not started: the routes are called directly, the server only lends its
  // registry, lock and logger.
  BrowserInteraction server{utils::Log()};
  InstalledLocalApiRoutes installed;
  LocalApiRoutes* routes = nullptr;
};

using LocalApiRoutesRoadTest = brindlemo::testing::StandinRoadTest;

TEST_F(LocalApiRoutesRoadTest, AsyncShareThenRegisterAndDownload) {
  const std::string url = standin().Url();
  const std::string file = home_ / "src/report.bin";
  // 1048579 bytes is an odd size, so it cannot divide evenly into pieces of a power-of-two length
  // and the transfer has to handle a short last piece.
  brindlemo::testing::WriteRandom(file, 1024 * 1024 + 3, 7);

  RoutedManager seeder(home_ / "seeder", url);
  // The path is pasted into the JSON text unescaped, so home_ must not contain quotes or
  // backslashes.
  Json created = seeder.Call(&LocalApiRoutes::CreateTransfer, "POST", "/create-transfer",
                             R"({"file":")" + file + R"(","progress_id":"road-1","async":true})");
  ASSERT_EQ(created["success"], true) << created.dump();
  ASSERT_EQ(created["accepted"], true);
  const std::string shareUrl = created["share_url"];
  const std::string key = created["key_fragment"];
  EXPECT_EQ(key.size(), 43u);

  Json progress;
  std::vector<std::string> phases;
  // Sleeps 10 ms per turn, so a share that never finishes ends the loop after about 15 seconds
  // instead of hanging the test.
  for (int i = 0; i < 1500; ++i) {
    progress = seeder.Call(&LocalApiRoutes::PrepareProgress, "GET", "/prepare-progress?id=road-1");
    const std::string phase = progress["phase"];
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    // A missing "finished" key counts as still running.
    if (progress.value("finished", false)) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(progress.value("finished", false), true) << progress.dump();
  EXPECT_FALSE(progress.contains("error_message")) << progress.dump();
  EXPECT_EQ(progress["phase"], "Done");
  EXPECT_EQ(progress["result"]["share_url"], shareUrl);
  // The stored result repeats the create answer, but "accepted" belongs only to the immediate
  // reply.
  EXPECT_FALSE(progress["result"].contains("accepted"));

  Json status = seeder.Call(&LocalApiRoutes::FileStatus, "GET", "/file-status?share_url=" + shareUrl);
  EXPECT_EQ(status["success"], true);
  EXPECT_EQ(status["file_status"]["file_name"], "report.bin");
  EXPECT_EQ(status["file_status"]["is_uploader"], true);
  EXPECT_EQ(status["file_status"]["key_fragment"], key);
  EXPECT_EQ(status["file_status"]["info_hash"].get<std::string>().size(), 40u);
  EXPECT_EQ(status["file_status"]["parent_dir"], home_ / "src");
  Json all = seeder.Call(&LocalApiRoutes::Status, "GET", "/status");
  ASSERT_EQ(all["files"].size(), 1u);
  EXPECT_EQ(all["env"], "local");

  // The seeder stays alive in this scope because the download needs its source. The second manager
  // has its own home, so the two share no local state there.
  RoutedManager downloader(home_ / "downloader", url);
  // The link is posted in full, while the lookup below uses the bare share id, so registering has
  // to reduce the link to that id.
  Json registered = downloader.Call(&LocalApiRoutes::RegisterFile, "POST", "/register-file",
                                    R"({"share_url":")" + url + "/" + shareUrl + R"(","key_fragment":")" +
                                        key + R"("})");
  EXPECT_EQ(JsonDump(registered), R"({"is_uploader":false,"success":true})");
  auto share = downloader.road.app->GetSharedFile(shareUrl);
  ASSERT_TRUE(share);
  auto done = share->OnDownloadComplete();
  // The result 0 is the index of the only channel waited on. Its value is read afterwards, because
  // a completed wait alone does not say that the download succeeded.
  ASSERT_EQ(WaitAnyFor({done.get()}, 30s), 0) << "download did not complete";
  EXPECT_EQ(done->TryReceive(), std::optional<bool>(true));
  EXPECT_EQ(ReadAll(file), ReadAll(downloader.road.DownloadDir() + "/report.bin"));
  Json downStatus = downloader.Call(&LocalApiRoutes::FileStatus, "GET", "/file-status?share_url=" + shareUrl);
  EXPECT_EQ(downStatus["file_state"], "DOWNLOADED_FILE_DONE");
  // Only the uploader's answer carries the key fragment; the downloader was given the same key and
  // still does not report it.
  EXPECT_FALSE(downStatus["file_status"].contains("key_fragment"));
}

}  // namespace
}  // namespace brindlemo::client::localapi
