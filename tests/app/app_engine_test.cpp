// The engine the application makes for each environment: a manager against
// a service on this machine announces to its tracker whatever the path; one
// against a remote deployment keeps the engine's loopback request guard;
// WebRTC runs only while WebTorrent is on, and stops with the application.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client/app/app.h"
#include "support/fixture_http.h"
#include "torrentclient/engine_fixture.h"
#include "torrentclient/stock_client.h"
#include "utils/environment.h"

namespace brindlemo::client {
namespace {

using namespace std::chrono_literals;

bool Announced(const brindlemo::testing::FixtureHttpServer& tracker) {
  for (const auto& r : tracker.Requests()) {
    if (r.Target.rfind("/tracker?", 0) == 0) return true;
  }
  return false;
}

TEST(AppEngineTest, TrackerAtALocalServiceIsAnnouncedToWhateverItsPath) {
  struct Case {
    const char* env;
    bool announced;
  };
  ::setenv("BRINDLEMO_QUIET_ENGINE", "1", 1);
  for (const auto& c : {Case{"local", true}, Case{"docker", true}, Case{"test", false}}) {
    SCOPED_TRACE(c.env);
    torrentclient::testing::TempDir dir;
    torrentclient::testing::WriteRandomFile(dir / "content.bin", 100000, 3);
    std::string meta = torrentclient::testing::MakeMetainfo(dir / "content.bin");
    brindlemo::testing::FixtureHttpServer tracker;

    auto app = CreateBaseApp(std::string(c.env) == "docker" ? utils::DockerEnvironment()
                                                             : utils::GetEnvironment(c.env));
    auto engine = Subsystems::Defaults().MakeTorrentClient(*app);
    ASSERT_TRUE(engine.ok()) << engine.error().Text();
    auto t = (*engine)->AddTorrent(meta, torrentclient::FileStorage{dir.path(), false, true});
    ASSERT_TRUE(t.ok()) << t.error().Text();
    ASSERT_TRUE((*t)->AddTrackers({{tracker.Url() + "/tracker"}}).ok());
    // A refused announce never reaches the tracker; a few seconds are
    // plenty for one that is sent.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!Announced(tracker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Announced(tracker), c.announced);
    (void)(*engine)->Close();
  }
  ::unsetenv("BRINDLEMO_QUIET_ENGINE");
}

TEST(AppEngineTest, WebRtcRunsOnlyWithWebTorrentOnAndStopsWithTheApplication) {
  ::setenv("BRINDLEMO_QUIET_ENGINE", "1", 1);
  for (bool off : {true, false}) {
    SCOPED_TRACE(off ? "WebTorrent off" : "WebTorrent on");
    auto app = CreateBaseApp(utils::GetEnvironment("local"));
    app->DisableWebTorrent = off;
    auto engine = Subsystems::Defaults().MakeTorrentClient(*app);
    ASSERT_TRUE(engine.ok()) << engine.error().Text();
    app->TorrentClient = *engine;
    EXPECT_EQ(app->webrtcLoop_ != nullptr, !off);
    app->Stop();
    EXPECT_EQ(app->webrtcLoop_, nullptr);
    // The process's one WebRTC loop is free again.
    EXPECT_TRUE(webrtc::EventLoop::Start().ok());
  }
  ::unsetenv("BRINDLEMO_QUIET_ENGINE");
}

}  // namespace
}  // namespace brindlemo::client
