// The manager's start-up and stop orders, the persisted peer id and the
// interrupt path, with every subsystem replaced by a fake that records when
// it is made, used and closed.
#include "client/app/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "client/app/client_app.h"
#include "client/localapi/browser_interaction.h"
#include "client/localapi/loopback_http.h"
#include "client/share/share_info.h"
#include "e2e/test_process.h"
#include "support/fake_engine.h"
#include "utils/environment.h"

namespace brindlemo::client {
namespace {

namespace testing = ::brindlemo::testing;

using namespace std::chrono_literals;

// One list shared by all the fakes, so the order of events across different subsystems can be
// compared as a whole. The lock allows fakes to report from different threads.
struct EventLog {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Empties the log as it reads it, so the next check sees only what happened since; that is how a
  // second Stop() is shown to do nothing.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

// Log and settings are references into the fixture, so they can still be read after the
// application has closed or destroyed its database.
class FakeDatabase : public DBHandlerInterface, public ClosableDatabase {
 public:
  explicit FakeDatabase(EventLog& log, std::map<std::string, std::string>& settings)
      : log_(log), settings_(settings) {}
  Status ClearAllSettings() override { return Ok(); }
  Status ClearPersistedKeyFragments() override { return Ok(); }
  // One row that parses and one whose Info is broken JSON; start-up has to restore the first and
  // carry on past the second.
  Result<std::vector<DBShare>> GetAllShares() override {
    log_.Add("db:shares");
    DBShare good;
    good.ID = 1;
    good.ShareUrl = "s1";
    good.Info = R"({"share_url":"s1","file_name":"a.txt"})";
    DBShare unreadable;
    unreadable.ID = 2;
    unreadable.ShareUrl = "s2";
    unreadable.Info = "{not json";
    return std::vector<DBShare>{good, unreadable};
  }
  // Reads are logged as well as writes, so the test can see that the peer id is looked up before a
  // new one is stored.
  std::string GetSetting(const std::string& name, const std::string& def) override {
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
  Result<uint64_t> SaveShare(const DBShare& row) override {
    log_.Add("db:save " + row.ShareUrl);
    return uint64_t{1};
  }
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

class FakeEngine : public testing::FakeClient {
 public:
  explicit FakeEngine(EventLog& log) : log_(log) {}
  // A fixed port that must turn up again in the relay's event, showing that the relay is given the
  // engine's port.
  int ListenPort() const override { return 6881; }
  Status Close() override {
    log_.Add("engine:close");
    return FakeClient::Close();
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
    // The probe is a real request to the port the local API was serving on, and its outcome
    // becomes part of the event text, so a wrong stop order shows up as "open" in the comparison.
    req.port = app_.BrowserInteraction->Port;
    req.target = "/ping";
    req.timeout = 1s;
    log_.Add(std::string("relay:stop api ") + (localapi::DoLoopbackRequest(req).ok() ? "open" : "closed"));
  }

 private:
  EventLog& log_;
  BaseApp& app_;
};

class AppStartStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The local API is expected on a fixed port, so the tests run in a network namespace of their
    // own, where nothing else can hold it. Without one they are skipped, not failed.
    if (!testing::EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
  }

  // Replaces the factories before Init() uses them. They capture the fixture, so the application
  // must not outlive it; each test keeps it as a local variable.
  std::unique_ptr<ClientApp> MakeApp() {
    auto app = CreateApp(utils::GetEnvironment("local"));
    app->AppDataDir = dir_.path() + "/data";
    app->TorrentsDir = app->AppDataDir + "/torrents";
    // The interrupt test calls HandleInterrupt itself, so the test process keeps its own signal
    // handling.
    app->installSignalHandler = false;
    Subsystems& s = app->subsystems;
    s.MakeDatabase = [this](BaseApp&, const std::string& path) -> std::unique_ptr<DBHandlerInterface> {
      events_.Add("db:make " + std::filesystem::path(path).filename().string());
      return std::make_unique<FakeDatabase>(events_, settings_);
    };
    // The real service client; the local environment's service is not
    // there, so every call fails at once and start-up goes on.
    s.MakeServerRequests = [this, real = Subsystems::Defaults().MakeServerRequests](BaseApp& a) {
      events_.Add("service");
      return real(a);
    };
    s.MakeTorrentClient = [this](BaseApp& a) -> Result<std::shared_ptr<torrentclient::Client>> {
      // Recording the id here proves that it was settled before the engine was made.
      events_.Add("engine peer=" + a.PeerId);
      return std::shared_ptr<torrentclient::Client>(std::make_shared<FakeEngine>(events_));
    };
    s.MakeUdpForwarder = [this](BaseApp& a, int port, const std::string& relay) -> std::unique_ptr<RelayClient> {
      // The event captures the state at the moment the relay is made: whether the torrents folder
      // exists yet, and the API port, which is still -1 before the local API listens.
      events_.Add("relay port=" + std::to_string(port) + " address=" + relay + " torrents=" +
                  (std::filesystem::is_directory(a.TorrentsDir) ? "made" : "missing") +
                  " api port=" + std::to_string(a.BrowserInteraction->Port));
      return std::make_unique<FakeRelay>(events_, a);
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
  const std::vector<std::string> expected = {
      "db:make local.db", "db:init", "service", "db:get PeerId", "db:set PeerId", "engine peer=" + app->PeerId,
      // The relay address is looked up in the service's cached list first.
      "db:get forward_servers",
      // The relay comes after the engine and the torrents folder, before the local API.
      "relay port=6881 address= torrents=made api port=-1",
      // The recorded shares come last, once the local API serves; the
      // unreadable row is left out.
      "db:shares", "db:save s1"};
  EXPECT_EQ(started, expected);
  EXPECT_EQ(app->BrowserInteraction->Port, 8042);
  ASSERT_NE(app->GetSharedFile("s1"), nullptr);
  EXPECT_FALSE(app->GetSharedFile("s1")->IsStopped());
  EXPECT_EQ(app->GetSharedFile("s2"), nullptr);
  // With no stored id, a new one is made and saved: 20 characters beginning with "brnd". It
  // differs from run to run, so the expected events take it from the application.
  EXPECT_EQ(settings_["PeerId"], app->PeerId);
  EXPECT_EQ(app->PeerId.rfind("brnd", 0), 0u);
  EXPECT_EQ(app->PeerId.size(), 20u);

  app->Stop();
  // The database closes last, and its error does not keep the sequence from ending.
  EXPECT_EQ(events_.Take(), (std::vector<std::string>{"engine:close", "relay:stop api closed", "db:close"}));
  app->Stop();  // runs once
  EXPECT_TRUE(events_.Take().empty());
}

// An id already in the settings is used unchanged and stays in place.
TEST_F(AppStartStopTest, StoredPeerIdIsReused) {
  settings_["PeerId"] = "brndKEPTKEPTKEPTKEPT";
  auto app = MakeApp();
  app->Init();
  EXPECT_EQ(app->PeerId, "brndKEPTKEPTKEPTKEPT");
  EXPECT_EQ(settings_["PeerId"], "brndKEPTKEPTKEPTKEPT");
}

TEST_F(AppStartStopTest, InterruptWaitsForPendingSavesThenSends0) {
  auto app = MakeApp();
  app->Init();
  // Stands in for a save still in progress; HandleInterrupt must hold back the exit code until the
  // matching Done().
  app->GracefulShutdownWG.Add(1);
  // Runs on its own thread because the call may block until the pending save is done, which this
  // thread reports.
  std::thread interrupt([&] { app->HandleInterrupt(); });
  // The stop sequence runs at once; the exit code waits for the save.
  ASSERT_EQ(WaitAnyFor({&app->ExitCode}, 100ms), -1);
  app->GracefulShutdownWG.Done();
  // The 0 here is the position of ExitCode in the list waited on, as -1 above means the wait timed
  // out; the exit code itself is read on the next line.
  ASSERT_EQ(WaitAnyFor({&app->ExitCode}, 5s), 0);
  EXPECT_EQ(app->ExitCode.TryReceive(), std::optional<int>(0));
  interrupt.join();
  auto events = events_.Take();
  // Only the presence of the close is checked, as the order is covered by the start and stop test.
  EXPECT_NE(std::find(events.begin(), events.end(), "db:close"), events.end());
}

}  // namespace
}  // namespace brindlemo::client
