// The manager's process model end to end: start, the second invocation, the
// shutdown command, signals, the port choice and a restart, each manager in
// its own HOME inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "client/localapi/loopback_http.h"
#include "e2e/test_process.h"
#include "utils/json.h"

namespace brindlemo::testing {
namespace {

using namespace std::chrono_literals;

// A manager's start-up on loopback with stand-in subsystems takes well
// under a second; the margin covers a loaded two-core machine.
constexpr auto kStartTimeout = 10s;

// Another program on 127.0.0.1:port: it accepts connections and closes
// them without answering.
class PortSquatter {
 public:
  explicit PortSquatter(int port) {
    // SOCK_CLOEXEC keeps a manager started by the test from inheriting this socket, which would
    // hold the port even after the squatter is gone.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If either call fails, no thread is started and ok() stays false; the port is then not held
    // and the test would prove nothing.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) {
      // The thread gets its own copy of the descriptor number and so never touches the object.
      thread_ = std::thread([fd = fd_] {
        for (;;) {
          int c = ::accept(fd, nullptr, nullptr);
          if (c < 0) return;  // shut down
          ::close(c);
        }
      });
    }
  }
  // The order matters: shutdown makes the blocked accept fail, the thread then returns and can be
  // joined, and only after that is the descriptor closed. Closed earlier, its number could be
  // reused while the thread still calls accept on it.
  ~PortSquatter() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// The tests expect fixed ports such as 8042, which holds only where no other manager listens;
// hence the private network in SetUp.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own (run as root or via scripts/suite.sh)";
  }

  // Returns after the start line has appeared, so callers can ping or signal the manager at once.
  // A missing line is recorded as a failure but does not stop the test. Passing extra replaces "-e
  // local" rather than adding to it, so the environment must then be named again.
  std::unique_ptr<ChildProcess> StartManager(const std::string& home, std::vector<std::string> extra = {"-e", "local"}) {
    std::vector<std::string> args{kBinary};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<ChildProcess>(args, std::map<std::string, std::optional<std::string>>{{"HOME", home}});
    EXPECT_TRUE(p->WaitForOutput("Manager started on port", kStartTimeout)) << p->Stdout() << p->Stderr();
    return p;
  }

  // Runs a command to its end and adds no environment flag, so each caller has to name the one it
  // means.
  RunResult Run(const std::string& home, std::vector<std::string> extra) {
    std::vector<std::string> args{kBinary};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunBinary(args, home);
  }

  // A failed request and a body that does not parse both come back as a default Json, so a caller
  // cannot tell them apart.
  static Json Ping(int port) {
    client::localapi::LoopbackRequest req;
    req.port = port;
    req.target = "/ping";
    req.timeout = 2s;
    auto res = client::localapi::DoLoopbackRequest(req);
    if (!res.ok()) return Json();
    auto j = JsonParse(res->body);
    return j.ok() ? *j : Json();
  }

  // A fixture member outlives the managers, which are locals of the test bodies, so the folder is
  // removed only after their objects are gone.
  TempDir home_;
};

// The codes tell the endings apart: 12 for a start that finds a manager running, 0 for a shutdown
// command that worked, 10 for the manager it ended, and 15 when there was no manager to stop.
TEST_F(ManagerTest, SecondInvocationExits12AndShutdownEndsManagerWith10) {
  auto manager = StartManager(home_.path());
  EXPECT_NE(manager->Stdout().find("Manager started on port 8042"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home_.path() + "/.brindlemo/torrents"));

  RunResult second = Run(home_.path(), {"-e", "local"});
  EXPECT_EQ(second.code, 12) << second.out << second.err;
  EXPECT_NE((second.out + second.err).find("Manager already running on port 8042"), std::string::npos);

  RunResult stop = Run(home_.path(), {"shutdown", "-e", "local"});
  EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
  EXPECT_NE(stop.err.find("Manager shutdown"), std::string::npos);
  EXPECT_EQ(manager->WaitExit(5s), std::optional<int>(10));
  // The shutdown route ends the process without the stop sequence.
  EXPECT_EQ(manager->Stdout().find("Received interrupt signal"), std::string::npos);

  EXPECT_EQ(Run(home_.path(), {"shutdown", "-e", "local"}).code, 15);
}

TEST_F(ManagerTest, DataFolderModes) {
  auto manager = StartManager(home_.path());
  namespace fs = std::filesystem;
  auto perms = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  // The modes are 0700 here and 0750 for the torrents folder inside. They are compared for
  // equality, so a bit too many fails just like one missing.
  EXPECT_EQ(perms(home_.path() + "/.brindlemo"), fs::perms::owner_all);
  EXPECT_EQ(perms(home_.path() + "/.brindlemo/torrents"),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(ManagerTest, InterruptAndTerminateRunStopSequenceAndExit0) {
  // Both rounds use the same home, so the second also shows that a manager starts again on what a
  // stopped one left.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto manager = StartManager(home_.path());
    manager->Signal(sig);
    EXPECT_EQ(manager->WaitExit(5s), std::optional<int>(0)) << manager->Stderr();
    EXPECT_NE(manager->Stdout().find("Received interrupt signal, shutting down gracefully..."), std::string::npos);
    // The stop sequence closed the local API: nobody answers any more.
    EXPECT_EQ(Run(home_.path(), {"shutdown", "-e", "local"}).code, 15);
  }
}

TEST_F(ManagerTest, TakenFirstPortMovesManagerToNextPort) {
  // Has to listen before the manager starts. Candidate ports are four apart, so with 8042 taken
  // the manager is expected on 8046.
  PortSquatter squatter(8042);
  ASSERT_TRUE(squatter.ok());
  auto manager = StartManager(home_.path());
  EXPECT_NE(manager->Stdout().find("Manager started on port 8046"), std::string::npos) << manager->Stdout();
  // The probe passes over the program on 8042 that does not answer /ping.
  EXPECT_EQ(Run(home_.path(), {"-e", "local"}).code, 12);
  EXPECT_EQ(Run(home_.path(), {"shutdown", "-e", "local"}).code, 0);
  EXPECT_EQ(manager->WaitExit(5s), std::optional<int>(10));
}

TEST_F(ManagerTest, AllPortsTakenIsFatal) {
  std::vector<std::unique_ptr<PortSquatter>> squatters;
  // Holds all 20 candidates, 8042, 8046 and so on up to 8118. They are kept by pointer because a
  // PortSquatter owns a thread and can be neither copied nor moved.
  for (int port = 8042; port <= 8118; port += 4) squatters.push_back(std::make_unique<PortSquatter>(port));
  RunResult r = Run(home_.path(), {"-e", "local"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Could not find an open port"), std::string::npos) << r.err;
}

TEST_F(ManagerTest, ManagerOfAnotherEnvironmentDoesNotCount) {
  TempDir other_home;
  // Takes 8042 first. The local shutdown must then pass over it and report 15, and the local
  // manager has to move on to 8046.
  auto test_manager = StartManager(other_home.path(), {"-e", "test"});
  EXPECT_EQ(Run(home_.path(), {"shutdown", "-e", "local"}).code, 15);
  auto local_manager = StartManager(home_.path());
  EXPECT_NE(local_manager->Stdout().find("Manager started on port 8046"), std::string::npos);
  EXPECT_EQ(Run(home_.path(), {"shutdown", "-e", "local"}).code, 0);
  EXPECT_EQ(local_manager->WaitExit(5s), std::optional<int>(10));
  // The test manager is still there and answers as itself.
  EXPECT_EQ(Ping(8042).value("env", ""), "test");
}

TEST_F(ManagerTest, UncreatableDataFolderIsFatal) {
  // A home that is a regular file cannot hold a folder for any user. Removing write permission
  // would not do, since root ignores it.
  const std::string file_home = home_.path() + "/not-a-folder";
  std::ofstream(file_home) << "x";
  RunResult r = Run(file_home, {"-e", "local"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Could not create app data dir"), std::string::npos) << r.err;
}

TEST_F(ManagerTest, StartUpFailuresAreFatal) {
  // damage spoils one thing in the data folder before the start, and line is a piece of the
  // message expected on stderr.
  struct Case {
    const char* name;
    std::function<void(const std::string& data)> damage;
    std::string line;
  };
  const Case cases[] = {
      {"torrents folder is a file",
       [](const std::string& data) { std::ofstream(data + "/torrents") << "x"; },
       "Could not create torrent folder "},
      {"database is a folder",
       [](const std::string& data) { std::filesystem::create_directories(data + "/local.db"); },
       "database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so the damage of one does not add to the next.
    TempDir home;
    const std::string data = home.path() + "/.brindlemo";
    // Made beforehand so that the start gets past the data folder and fails on the damaged item.
    std::filesystem::create_directories(data);
    c.damage(data);
    RunResult r = Run(home.path(), {"-e", "local"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Manager started"), std::string::npos);
  }
}

TEST_F(ManagerTest, PingAnswersIdentity) {
  auto manager = StartManager(home_.path());
  Json ping = Ping(8042);
  EXPECT_EQ(ping.value("success", false), true);
  EXPECT_EQ(ping.value("app_name", ""), "brindlemo_manager");
  EXPECT_EQ(ping.value("app_version", ""), "4.5.0");
  EXPECT_EQ(ping.value("env", ""), "local");
  const std::string peer = ping.value("peer_id", "");
  // A BitTorrent peer id is always 20 bytes long. The rfind call with position 0 on the next line
  // tests for a prefix.
  EXPECT_EQ(peer.size(), 20u);
  EXPECT_EQ(peer.rfind("brnd", 0), 0u);
}

TEST_F(ManagerTest, ThinClientExitCodesAndNoKeyFragmentInLogs) {
  auto manager = StartManager(home_.path());
  // The service of the local environment is not running: the share's
  // record cannot be fetched.
  RunResult link = Run(home_.path(), {"-e", "local", "http://127.0.0.1:8000/abc#SECRETKEYFRAGMENT"});
  // The same link ends with code 1 in the command line tests, where no manager runs and the
  // download is tried in-process.
  EXPECT_EQ(link.code, 13) << link.err;
  EXPECT_NE(link.err.find("Could not get share info: "), std::string::npos);
  RunResult missing = Run(home_.path(), {"-e", "local", "/no/such/file"});
  EXPECT_EQ(missing.code, 7);
  // Compared as a whole, so a log line on stdout would fail here; the two spaces after the colon
  // are expected.
  EXPECT_EQ(missing.out, "File not found:  /no/such/file\n");
  EXPECT_EQ(Run(home_.path(), {"shutdown", "-e", "local"}).code, 0);
  // The log is read only after the manager has exited, so everything it wrote is there.
  ASSERT_EQ(manager->WaitExit(5s), std::optional<int>(10));

  std::ifstream log_file(home_.path() + "/.brindlemo/brindlemo.log");
  std::string logged((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  // An empty log would pass the search below without proving anything.
  EXPECT_FALSE(logged.empty());
  for (const std::string& text : {logged, link.out, link.err, manager->Stdout(), manager->Stderr()}) {
    EXPECT_EQ(text.find("SECRETKEYFRAGMENT"), std::string::npos) << text;
  }
}

TEST_F(ManagerTest, RestartReopensDatabaseAndKeepsPeerId) {
  std::string first;
  {
    auto manager = StartManager(home_.path());
    first = Ping(8042).value("peer_id", "");
    ASSERT_EQ(first.size(), 20u);
    // Ends the manager through its stop sequence. The wait that follows makes sure 8042 is free,
    // as the second start is pinged on the same port.
    manager->Signal(SIGINT);
    ASSERT_EQ(manager->WaitExit(5s), std::optional<int>(0));
  }
  EXPECT_TRUE(std::filesystem::exists(home_.path() + "/.brindlemo/local.db"));
  auto again = StartManager(home_.path());
  // An equal id shows that it was read back from local.db and not made anew at start-up.
  EXPECT_EQ(Ping(8042).value("peer_id", ""), first);
  // Another environment has a database (and so a peer id) of its own.
  EXPECT_EQ(Run(home_.path(), {"shutdown", "-e", "local"}).code, 0);
  // Same home, other environment: only the database differs, so a different id shows that it
  // belongs to the database and not to the home folder.
  auto test_env = StartManager(home_.path(), {"-e", "test"});
  EXPECT_NE(Ping(8042).value("peer_id", ""), first);
}

}  // namespace
}  // namespace brindlemo::testing
