// The manager's start-up and stop orders, the persisted peer id and the
// interrupt path, with every subsystem replaced by a fake that records when
// it is made, used and closed.
#include "client/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "client/client_app.h"
#include "client/localapi/browser_interaction.h"
#include "client/localapi/loopback_http.h"
#include "e2e/test_process.h"
#include "utils/environment.h"

namespace brindlemo::client {
namespace {

using namespace std::chrono_literals;

// Collects events in the order they happen, under a lock so that fakes may add from different
// threads. Take empties the log, so each call gives only what happened since the one before.
struct EventLog {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

// Keeps its settings in a map owned by the fixture, so a test can fill them before the start and
// read them after the database has been closed or destroyed.
class FakeDatabase : public DBHandlerInterface, public ClosableDatabase {
 public:
  explicit FakeDatabase(EventLog& log, std::map<std::string, std::string>& settings)
      : log_(log), settings_(settings) {}
  Status ClearAllSettings() override { return Ok(); }
  Status ClearPersistedKeyFragments() override { return Ok(); }
  Result<std::vector<DBShare>> GetAllShares() override { return std::vector<DBShare>{}; }
  std::string GetSetting(const std::string& name, const std::string& def) override {
    // The read is logged whether or not the name is found; an unknown name gives the caller's
    // default.
    log_.Add("db:get " + name);
    auto it = settings_.find(name);
    return it == settings_.end() ? def : it->second;
  }
  Result<std::optional<DBShare>> GetShare(const std::string&) override { return std::optional<DBShare>(); }
  Result<std::optional<DBShare>> GetShareByInfoHash(const std::string&) override { return std::optional<DBShare>(); }
  Status InitDB() override {
    log_.Add("db:init");
    return Ok();
  }
  Status RemoveShare(const std::string&) override { return Ok(); }
  Status RemoveShareByHash(const std::string&) override { return Error("not supported"); }
  Result<uint64_t> SaveShare(const DBShare&) override { return uint64_t{1}; }
  Status SetSetting(const std::string& name, const std::string& value) override {
    log_.Add("db:set " + name);
    settings_[name] = value;
    return Ok();
  }
  Status SetSettingWithExpiration(const std::string&, const std::string&, std::chrono::nanoseconds) override {
    return Ok();
  }
  Status Close() override {
    log_.Add("db:close");
    return Error("disk went away");  // a failing close must not stop the sequence
  }

 private:
  EventLog& log_;
  std::map<std::string, std::string>& settings_;
};

class FakeEngine : public EngineClient {
 public:
  explicit FakeEngine(EventLog& log) : log_(log) {}
  // A fixed port, which reappears in the relay's event and so shows that the engine was there
  // before the relay was made.
  int ListenPort() const override { return 6881; }
  std::shared_ptr<EngineTorrent> FindTorrent(const std::array<uint8_t, 20>&) const override { return nullptr; }
  std::vector<std::shared_ptr<EngineTorrent>> Torrents() const override { return {}; }
  Status Close() override {
    log_.Add("engine:close");
    return Ok();
  }

 private:
  EventLog& log_;
};

class FakeRelay : public RelayClient {
 public:
  FakeRelay(EventLog& log, BaseApp& app) : log_(log), app_(app) {}
  void Stop() override {
    // The local API is closed before the relay client stops.
    localapi::LoopbackRequest req;
    // The port is read at stop time, so BrowserInteraction must still exist when the relay stops,
    // even though its listener is closed.
    req.port = app_.BrowserInteraction->Port;
    req.target = "/ping";
    req.timeout = 1s;
    // The state comes from a real request: any failure, a timeout included, is recorded as closed.
    log_.Add(std::string("relay:stop api ") + (localapi::DoLoopbackRequest(req).ok() ? "open" : "closed"));
  }

 private:
  EventLog& log_;
  BaseApp& app_;
};

class AppStartStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start order expects the local API on exactly port 8042, which another process could hold
    // in a shared network. Skipping here also skips the test body.
    if (!testing::EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
  }

  // Builds an app whose makers are all fakes. They capture the fixture and its log by reference,
  // so the app must be gone before the fixture is; the tests keep it as a local for that. The
  // makers have to be in place before Init runs.
  std::unique_ptr<ClientApp> MakeApp() {
    auto app = CreateApp(utils::GetEnvironment("local"));
    app->AppDataDir = dir_.path() + "/data";
    app->TorrentsDir = app->AppDataDir + "/torrents";
    // The interrupt test calls HandleInterrupt itself, so the test process keeps its own signal
    // handling.
    app->installSignalHandler = false;
    Subsystems& s = app->subsystems;
    s.MakeDatabase = [this](BaseApp&, const std::string& path) -> std::unique_ptr<DBHandlerInterface> {
      // Only the file name is logged, because the directory above it differs from run to run.
      events_.Add("db:make " + std::filesystem::path(path).filename().string());
      return std::make_unique<FakeDatabase>(events_, settings_);
    };
    s.MakeServerRequests = [this](BaseApp& a) {
      events_.Add("service");
      return NewStandInService(a.Log);
    };
    s.MakeTorrentClient = [this](BaseApp& a) -> Result<std::unique_ptr<EngineClient>> {
      // Records the peer id as it stands when the engine is made, which shows that it was settled
      // by then.
      events_.Add("engine peer=" + a.PeerId);
      return std::unique_ptr<EngineClient>(std::make_unique<FakeEngine>(events_));
    };
    s.MakeUdpForwarder = [this](BaseApp& a) -> std::unique_ptr<RelayClient> {
      // Uses TorrentClient without a check, so the engine must already be in place; the event also
      // notes whether the torrents directory exists yet.
      events_.Add("relay port=" + std::to_string(a.TorrentClient->ListenPort()) +
                  " torrents=" + (std::filesystem::is_directory(a.TorrentsDir) ? "made" : "missing"));
      return std::make_unique<FakeRelay>(events_, a);
    };
    s.LoadRecordedShares = [this](BaseApp& a) {
      events_.Add("restart api port=" + std::to_string(a.BrowserInteraction->Port));
      return std::vector<std::shared_ptr<RegistryShare>>{};
    };
    return app;
  }

  testing::TempDir dir_;
  EventLog events_;
  std::map<std::string, std::string> settings_;
};

TEST_F(AppStartStopTest, StartsAndStopsInOrder) {
  auto app = MakeApp();
  app->Init();
  auto started = events_.Take();
  // An assertion, because the lines below index up to started[7] and a shorter list would be read
  // past its end.
  ASSERT_EQ(started.size(), 8u) << ::testing::PrintToString(started);
  EXPECT_EQ(started[0], "db:make local.db");
  EXPECT_EQ(started[1], "db:init");
  EXPECT_EQ(started[2], "service");
  // With nothing stored, the lookup is followed by a write of the new id; both come before the
  // engine, which needs the id.
  EXPECT_EQ(started[3], "db:get PeerId");
  EXPECT_EQ(started[4], "db:set PeerId");
  EXPECT_EQ(started[5], "engine peer=" + app->PeerId);
  EXPECT_EQ(started[6], "relay port=6881 torrents=made");
  EXPECT_EQ(started[7], "restart api port=8042");
  EXPECT_EQ(settings_["PeerId"], app->PeerId);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(app->PeerId.rfind("brnd", 0), 0u);
  EXPECT_EQ(app->PeerId.size(), 20u);

  app->Stop();
  // The start events were taken above, so these are the stop's alone. The database closes last,
  // and its error does not reach the caller.
  EXPECT_EQ(events_.Take(), (std::vector<std::string>{"engine:close", "relay:stop api closed", "db:close"}));
  app->Stop();  // runs once
  EXPECT_TRUE(events_.Take().empty());
}

TEST_F(AppStartStopTest, StoredPeerIdIsReused) {
  // Four letters and four times KEPT make 20 characters, the same length as a generated id.
  settings_["PeerId"] = "brndKEPTKEPTKEPTKEPT";
  auto app = MakeApp();
  app->Init();
  EXPECT_EQ(app->PeerId, "brndKEPTKEPTKEPTKEPT");
  EXPECT_EQ(settings_["PeerId"], "brndKEPTKEPTKEPTKEPT");
}

TEST_F(AppStartStopTest, InterruptWaitsForPendingSavesThenSends0) {
  auto app = MakeApp();
  app->Init();
  // Stands for a save still under way; the exit code is held back until the matching Done.
  app->GracefulShutdownWG.Add(1);
  std::thread interrupt([&] { app->HandleInterrupt(); });
  // The stop sequence runs at once; the exit code waits for the save.
  ASSERT_EQ(WaitAnyFor({&app->ExitCode}, 100ms), -1);
  app->GracefulShutdownWG.Done();
  ASSERT_EQ(WaitAnyFor({&app->ExitCode}, 5s), 0);
  // The 0 from the wait above is the index of the channel that became ready. The exit code itself
  // is read here.
  EXPECT_EQ(app->ExitCode.TryReceive(), std::optional<int>(0));
  interrupt.join();
  auto events = events_.Take();
  // The log still holds the start events as well, so the close is searched for instead of
  // comparing the whole list.
  EXPECT_NE(std::find(events.begin(), events.end(), "db:close"), events.end());
}

}  // namespace
}  // namespace brindlemo::client
