// The command-line side of the manager protocol against a scripted local
// server, the prepare-progress registry on a fake clock, and the progress
// reporter over a recording bar.
#include "client/app/manager_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "client/localapi/http_server.h"
#include "client/share/prepare_progress.h"
#include "e2e/test_process.h"
#include "utils/caller.h"
#include "utils/environment.h"

namespace brindlemo::client {
namespace {

using namespace std::chrono_literals;

// A program on a manager port that answers every request the same way.
class ScriptedServer {
 public:
  // Listening starts in the constructor, so a server accepts requests as soon as it exists,
  // provided ok() is true.
  ScriptedServer(int port, int status, std::string body) {
    server_ = std::make_unique<localapi::HttpServer>(
        [this, status, body](utils_web::ResponseWriter& w, const localapi::Request& r) {
          {
            // The request is recorded before the answer is written, so a client that has its
            // answer can rely on finding its request in the list. The inner scope releases the
            // lock before the response is written.
            std::lock_guard lock(mu_);
            // An empty body still leaves the separating space, so a bare shutdown is recorded as
            // "POST /shutdown " with a trailing blank.
            requests_.push_back(r.Method + " " + r.RequestURI + " " + r.Body);
          }
          w.WriteHeader(status);
          w.Write(body);
        },
        localapi::HttpServer::Options{});
    ok_ = server_->Listen("127.0.0.1", port).ok();
    server_->Serve();
  }
  bool ok() const { return ok_; }
  // Returns a copy made under the lock, so a test can compare it while the server is still
  // recording.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::unique_ptr<localapi::HttpServer> server_;
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Both values are pasted in unescaped, so they must not contain quotes or backslashes.
std::string PingBody(const std::string& env, const std::string& user) {
  return R"({"success":true,"app_name":"brindlemo_manager","app_version":"4.5.0","user":")" + user +
         R"(","env":")" + env + R"(","peer_id":"brndAAAAAAAAAAAAAAAA"})";
}

class ManagerProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests bind fixed ports such as 8042, which could clash with a real manager or another
    // test run on the shared loopback. Skipping here also skips the test body.
    if (!testing::EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
  }
};

TEST_F(ManagerProtocolTest, ProbePassesOverOtherEnvironmentsUsersAndNonManagers) {
  const std::string me = utils::GetUserName();
  ScriptedServer notJson(8042, 200, "hello");
  ScriptedServer test(8046, 200, PingBody("test", me));
  // The suffix guarantees a name different from the current user's, whatever that is.
  ScriptedServer otherUser(8050, 200, PingBody("live", me + "-someone-else"));
  // The body matches in full; the 500 status alone must rule this one out.
  ScriptedServer error(8054, 500, PingBody("live", me));
  ScriptedServer live(8058, 200, PingBody("live", me));
  ASSERT_TRUE(notJson.ok() && test.ok() && otherUser.ok() && error.ok() && live.ok());
  auto port = FindRunningManagerPort(utils::GetEnvironment("live"));
  ASSERT_TRUE(port.ok()) << port.error().Text();
  EXPECT_EQ(*port, 8058);
  // The same five servers are probed again: 8046, passed over for "live", is now the match.
  EXPECT_EQ(*FindRunningManagerPort(utils::GetEnvironment("test")), 8046);
  auto none = FindRunningManagerPort(utils::GetEnvironment("local"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "could not find running manager");
}

TEST_F(ManagerProtocolTest, PostDecodesAnswersAndErrors) {
  {
    // Each block destroys its server at the end, which lets the next block bind 8042 again.
    ScriptedServer refusing(8042, 500, R"({"success":false,"error_message":"error: x: y"})");
    auto r = SendShutdownRequest(8042);
    ASSERT_FALSE(r.ok());
    // The status decides before the body does: the error_message sent along does not appear in the
    // error.
    EXPECT_EQ(r.error().Text(), "Status code is not 200: 500 Internal Server Error");
    EXPECT_EQ(refusing.requests(), std::vector<std::string>{"POST /shutdown "});
  }
  {
    ScriptedServer failing(8042, 200, R"({"success":false})");
    auto r = SendRequestToManager(8042, std::nullopt, "shutdown");
    ASSERT_FALSE(r.ok());
    // A 200 answer with success false is still a failure, and with no error_message its text is
    // empty.
    EXPECT_EQ(r.error().Text(), "");
  }
  {
    ScriptedServer registering(8042, 200, R"({"is_uploader":false,"success":true})");
    Json record = {{"share_url", "abc"}, {"key_fragment", "KEY"}};
    auto r = SendDownloadFileRequest(8042, record);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(r->Success);
    // The record is sent as it is, with keys in insertion order; sorted keys would put
    // key_fragment first and break this comparison.
    EXPECT_EQ(registering.requests(),
              std::vector<std::string>{R"(POST /register-file {"share_url":"abc","key_fragment":"KEY"})"});
  }
  {
    ScriptedServer creating(8042, 200,
                            R"({"success":true,"env":"local","share_url":"s1","uploader_token":"t","key_fragment":"k"})");
    // The encrypt argument is inverted on the wire: false here becomes "no_encryption":true.
    auto r = SendShareFileRequestWithProgress(8042, "/tmp/x", "tok", /*encrypt=*/false, "00ff");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->ShareUrl, "s1");
    EXPECT_EQ(r->KeyFragment, "k");
    EXPECT_EQ(creating.requests(),
              std::vector<std::string>{
                  R"(POST /create-transfer {"file":"/tmp/x","cloud_upload_token":"tok","no_encryption":true,"progress_id":"00ff"})"});
  }
}

TEST_F(ManagerProtocolTest, WatcherPollsUntilStopped) {
  ScriptedServer progress(8042, 200, R"({"success":true,"found":true,"phase":"Hashing","done":3,"total":9})");
  std::mutex mu;
  std::vector<std::string> seen;
  Notification got;
  // The entry is stored before the notification fires, so seen cannot be empty once the wait
  // succeeds.
  auto stop = WatchPrepareProgress(8042, "id1", [&](const std::string& phase, int64_t done, int64_t total) {
    std::lock_guard lock(mu);
    seen.push_back(phase + " " + std::to_string(done) + "/" + std::to_string(total));
    got.Fire();
  });
  ASSERT_TRUE(got.WaitFor(5s));
  stop();
  stop();  // a second call does nothing
  std::lock_guard lock(mu);
  // Only the first entry is checked, because the number of polls before stop() depends on timing.
  EXPECT_EQ(seen.front(), "Hashing 3/9");
  EXPECT_EQ(progress.requests().front(), "GET /prepare-progress?id=id1 ");
}

// A forged manager: a process of another user that answers /ping exactly as
// a manager of ours would.
TEST_F(ManagerProtocolTest, ForgedManagerOfAnotherUserIsNotTalkedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  const std::string body = PingBody("live", utils::GetUserName());
  // Built before the fork, since assembling strings allocates memory and the child may not do that
  // safely. The exact Content-Length tells the client where the body ends.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // The child reports through this pipe once it has tried to listen, so the parent does not probe
  // before the port is open.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // System calls only from here on: this is a forked child of a threaded process.
    char ok = 0;
    int fd = -1;
    // The group ids go first: after the switch away from root, the process could no longer change
    // them.
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(8042);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0) ok = 1;
    }
    (void)!::write(ready[1], &ok, 1);
    // Serves one connection at a time until the parent kills it. If the setup above failed, accept
    // fails too and the child exits.
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      // _exit skips the exit handlers and buffered output inherited from the test process.
      if (c < 0) ::_exit(0);
      char buf[2048];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }
  char ok = 0;
  (void)!::read(ready[0], &ok, 1);
  // A zero byte means that switching ids, binding or listening failed.
  if (!ok) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "cannot switch to uid 65534 here (user namespace without it)";
  }
  EXPECT_FALSE(FindRunningManagerPort(utils::GetEnvironment("live")).ok());
  auto sent = SendShareFileRequestWithProgress(8042, "/secret/path", "tok", true, "id");
  ASSERT_FALSE(sent.ok());
  // The forged answer names the current user, so "nobody" cannot come from the reply; the refusal
  // has to rest on who really runs the listener.
  EXPECT_NE(sent.error().Text().find("runs as user nobody"), std::string::npos) << sent.error().Text();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(NewProgressIdTest, SixteenHexDigits) {
  std::string id = NewProgressId();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two ids made in succession must differ.
  EXPECT_NE(id, NewProgressId());
}

// Turns each call into a string in one list, so a single comparison checks the calls, their
// arguments and their order. It takes no lock and is meant for use from one thread.
class RecordingBar : public ProgressBarSink {
 public:
  void Phase(const std::string& name) override { calls.push_back("phase " + name); }
  void Update(int64_t done, int64_t total) override {
    calls.push_back("update " + std::to_string(done) + "/" + std::to_string(total));
  }
  void Finish() override { calls.push_back("finish"); }
  std::vector<std::string> calls;
};

TEST(SharePrepProgressBarTest, PhaseChangesStartPhasesAndDoneFinishes) {
  auto bar = std::make_shared<RecordingBar>();
  auto [report, finish] = NewSharePrepProgressBarOn(bar);
  report("Preparing share", 0, 0);
  report("Hashing", 1, 4);
  report("Hashing", 2, 4);
  report("Registering share", 0, 0);
  report("Done", 0, 0);
  finish();
  // "Preparing share" leaves no trace, the repeated "Hashing" starts its phase once, and reports
  // with a total of 0 produce no update. Finish arrives twice, once from "Done" and once from
  // finish(), so a sink has to accept a second call.
  EXPECT_EQ(bar->calls, (std::vector<std::string>{"phase Hashing", "update 1/4", "update 2/4",
                                                  "phase Registering share", "finish", "finish"}));
}

TEST(PrepareProgressRegistryTest, FinishedEntriesStayUntilSweptAfterTenMinutes) {
  // Time moves only through Advance, so the ten-minute limit can be tested to the second.
  FakeClock clock;
  prepareProgressRegistry reg(clock);
  reg.set("a", {"Hashing", 1, 2});
  messages::CreateTransferResponse result;
  result.Success = true;
  result.ShareUrl = "s";
  reg.finish("a", result, "");
  reg.set("a", {"Hashing", 2, 2});  // a finished entry does not change
  ASSERT_TRUE(reg.get("a"));
  EXPECT_EQ(reg.get("a")->progress.Done, 1);
  EXPECT_TRUE(reg.get("a")->finished);
  EXPECT_EQ(reg.get("a")->result->ShareUrl, "s");

  reg.finish("b", std::nullopt, "boom");  // finish without an entry makes one
  EXPECT_EQ(reg.get("b")->err, "boom");
  reg.set("running", {"Encrypting", 0, 10});

  clock.Advance(600s);
  // This set triggers a sweep when "a" is exactly 600 seconds old, which is not yet too old.
  reg.set("c", {"Preparing share", 0, 0});
  EXPECT_TRUE(reg.get("a"));  // exactly ten minutes: kept

  clock.Advance(1s);
  EXPECT_TRUE(reg.get("a"));  // nothing sweeps without a set or finish
  // At 601 seconds the next set sweeps both finished entries, the successful "a" and the failed
  // "b".
  reg.set("c", {"Scanning files", 0, 0});
  EXPECT_FALSE(reg.get("a"));
  EXPECT_FALSE(reg.get("b"));
  EXPECT_TRUE(reg.get("running"));  // unfinished entries are never swept

  // Unlike the sweep, clear removes an entry that is still unfinished.
  reg.clear("running");
  EXPECT_FALSE(reg.get("running"));
  // Clearing an id that was never set must be harmless.
  reg.clear("unknown");
}

}  // namespace
}  // namespace brindlemo::client
