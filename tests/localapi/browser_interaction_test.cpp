// The local API's wrapper as callers meet it over real loopback
// connections: CORS headers, the origin rule, the Host check, the caller
// check (including a caller of another user), OPTIONS, the route table and
// the error answers.
#include "client/localapi/browser_interaction.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "client/app/app.h"
#include "client/localapi/loopback_http.h"
#include "e2e/test_process.h"
#include "utils/caller.h"
#include "utils/environment.h"

namespace brindlemo::client::localapi {
namespace {

using namespace std::chrono_literals;

// The fixture listens on this port alone, and StatusAsUser and the expected Host messages use the
// same number.
constexpr int kPort = 8042;

class BrowserInteractionTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the tests can rely on app_
  // being set and the server listening.
  void SetUp() override {
    if (!testing::EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
    StartWith(utils::GetEnvironment("test"));
  }

  // The hooks must be attached before StartOn. A test that calls this a second time has to close
  // the running server first, because the new app is started on the same port. The fixed peer id
  // lets the ping test compare the whole body. A failed ASSERT here ends only this helper, not a
  // test body that called it.
  void StartWith(const utils::Environment& env, bool noAuth = false) {
    app_ = CreateBaseApp(env);
    app_->PeerId = "brndAAAAAAAAAAAAAAAA";
    app_->NoAuth = noAuth;
    api().App = &app_->apiHooks;
    ASSERT_TRUE(api().StartOn({kPort}).ok());
  }

  BrowserInteraction& api() { return *app_->BrowserInteraction; }

  // A failing Result means that no HTTP answer came back. A refusal by the API is still an ok
  // Result, with status 500, so tests check ok() first and the status after.
  Result<utils_web::HttpResponse> Do(const std::string& method, const std::string& target,
                                     utils_web::Headers headers = {}) {
    LoopbackRequest req;
    req.method = method;
    req.port = kPort;
    req.target = target;
    req.headers = std::move(headers);
    req.timeout = 5s;
    return DoLoopbackRequest(req);
  }

  // A missing header and an empty one both give "", so comparing with "" is how the tests state
  // that a header was not set.
  static std::string Header(const utils_web::HttpResponse& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
  }

  std::unique_ptr<BaseApp> app_;
};

TEST_F(BrowserInteractionTest, OptionsFromAllowedOriginGetsCorsHeadersAndEmptyBody) {
  // The path names a real operation, but the empty body shows that the preflight is answered
  // without running it. The allowed origin is echoed back exactly.
  auto r = Do("OPTIONS", "/create-transfer", {{"Origin", "http://localhost:8000"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(Header(*r, "Access-Control-Allow-Origin"), "http://localhost:8000");
  EXPECT_EQ(Header(*r, "Access-Control-Allow-Methods"), "GET, POST, PUT, OPTIONS");
  EXPECT_EQ(Header(*r, "Access-Control-Allow-Headers"),
            "Origin, Accept, Content-Type, X-Requested-With, X-CSRF-Token");
  EXPECT_EQ(Header(*r, "Access-Control-Allow-Private-Network"), "true");
}

TEST_F(BrowserInteractionTest, UnknownPathWithoutOriginAnswersLikePing) {
  auto r = Do("GET", "/anything/at/all");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(Header(*r, "Access-Control-Allow-Origin"), "");
  EXPECT_EQ(Header(*r, "Content-Type"), "application/json");
  // The user name depends on who runs the tests, so it is looked up, while the other fields are
  // fixed text.
  const std::string user = utils::GetUserName();
  EXPECT_EQ(r->body, "{\"success\":true,\"app_name\":\"brindlemo_manager\",\"app_version\":\"4.5.0\",\"user\":\"" +
                         user + "\",\"env\":\"test\",\"peer_id\":\"brndAAAAAAAAAAAAAAAA\"}");
}

TEST_F(BrowserInteractionTest, RefusedOriginHostAndFailingOperationGetErrorAnswer) {
  struct Case {
    const char* name;
    std::string target;
    utils_web::Headers headers;
    std::string message;
  };
  const std::string port = std::to_string(kPort);
  // The message tells the stages apart: origin and host refusals say "Connection not allowed",
  // while a failure inside an operation says "error handling request". The third case has the
  // right address but the wrong port, so the port counts in the Host check too.
  const Case cases[] = {
      {"foreign origin", "/ping", {{"Origin", "https://evil.example"}},
       "error: Connection not allowed: origin https://evil.example is not allowed"},
      {"rebound host name", "/ping", {{"Host", "evil.example:" + port}},
       "error: Connection not allowed: host \"evil.example:" + port + "\" is not allowed"},
      {"other port in host", "/ping", {{"Host", "127.0.0.1:9999"}},
       "error: Connection not allowed: host \"127.0.0.1:9999\" is not allowed"},
      {"operation error", "/prepare-progress", {},
       "error: error handling request: no progress id given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("GET", c.target, c.headers);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status_code, 500);
    EXPECT_EQ(Header(*r, "Content-Type"), "application/json");
    // Dumping the message through Json escapes the quotes around the host name, as the server's
    // own answer must.
    EXPECT_EQ(r->body, "{\"success\":false,\"error_message\":" + Json(c.message).dump() + "}");
    // The fixed CORS headers are set before any refusal.
    EXPECT_EQ(Header(*r, "Access-Control-Allow-Private-Network"), "true");
  }
  // The counterpart to the refusals: localhost with the right port is as good as the numeric
  // address.
  auto ok = Do("GET", "/ping", {{"Host", "localhost:" + port}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status_code, 200);
}

struct OriginCase {
  const char* env;
  std::string origin;
  bool allowed;
};

TEST(OriginAllowedTest, Table) {
  const std::string live = BRINDLEMO_LIVE_SERVER_URL;  // https://<domain>
  // Skips the three characters of "://" to leave the bare domain.
  const std::string domain = live.substr(live.find("://") + 3);
  const OriginCase cases[] = {
      {"live", live, true},
      {"live", "http://" + domain, true},
      {"live", BRINDLEMO_SECOND_DOMAIN, true},
      {"live", "http://" + std::string(BRINDLEMO_SECOND_DOMAIN).substr(8), false},
      {"live", live + "/", false},
      {"live", "https://www." + domain, true},
      {"live", "http://www." + domain, true},
      {"live", "https://www." + domain + ":8443", false},
      {"live", "https://evil" + domain, false},
      {"live", "http://127.0.0.1:8000", false},
      {"live", "http://localhost:8080", false},
      {"test", "http://127.0.0.1:8000", true},
      {"test", "http://localhost:8000", true},
      {"test", "http://localhost:8080", true},
      {"test", "http://localhost:8001", false},
      {"test", "https://evil.example", false},
  };
  ::unsetenv("EXTRA_CORS_HOST");
  // EXTRA_CORS_HOST has just been cleared, so a value inherited from the shell cannot change a
  // result. The check needs the hooks but no listening server.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.origin);
    auto app = CreateBaseApp(utils::GetEnvironment(c.env));
    app->BrowserInteraction->App = &app->apiHooks;
    EXPECT_EQ(app->BrowserInteraction->originAllowed(c.origin), c.allowed);
  }
  auto app = CreateBaseApp(utils::GetEnvironment("local"));
  app->BrowserInteraction->App = &app->apiHooks;
  ::setenv("EXTRA_CORS_HOST", "http://dev.example:3000", 1);
  EXPECT_TRUE(app->BrowserInteraction->originAllowed("http://dev.example:3000"));
  EXPECT_FALSE(app->BrowserInteraction->originAllowed("http://localhost:8080"));
  ::unsetenv("EXTRA_CORS_HOST");
}

// Sends `request` from a child process running as `uid` and gives the
// answer's status code (0 when no answer). The child uses system calls only,
// as a forked child of a threaded process must.
int StatusAsUser(uid_t uid, const std::string& request) {
  // The child reports its result through this pipe, since it shares no memory with the parent
  // after the fork.
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    int status = 0;
    // The group ids go first: once the user id is no longer root, the process may not change them.
    if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      char buf[64] = {};
      // Twelve bytes reach just past the status code in "HTTP/1.1 200". Failing to connect, a
      // short write or a short read leaves status at 0.
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
          ::read(fd, buf, 12) == 12) {
        // The code's digits sit at indexes 9 to 11, so "HTTP/1.1 500" gives 5 * 100 + 0 * 10 + 0 =
        // 500.
        status = (buf[9] - '0') * 100 + (buf[10] - '0') * 10 + (buf[11] - '0');
      }
    } else {
      // Kept apart from 0 so that the test can skip when the user cannot be switched, instead of
      // failing.
      status = -2;
    }
    (void)!::write(pipefd[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // Stays -1 if the child ends without writing. The parent's write end is closed before the read,
  // otherwise the read would wait forever in that case.
  int status = -1;
  (void)!::read(pipefd[0], &status, sizeof status);
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  return status;
}

TEST_F(BrowserInteractionTest, CallerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  const uid_t nobody = 65534;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(kPort) + "\r\n";
  const std::string get = "GET /ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  const std::string options = "OPTIONS /create-transfer HTTP/1.1\r\n" + host +
                              "Origin: http://localhost:8000\r\nConnection: close\r\n\r\n";
  // The first call also probes whether this system can switch to the uid at all.
  int status = StatusAsUser(nobody, get);
  if (status == -2) GTEST_SKIP() << "cannot switch to uid 65534 here (user namespace without it)";
  EXPECT_EQ(status, 500);
  // The caller check comes before the OPTIONS shortcut.
  EXPECT_EQ(StatusAsUser(nobody, options), 500);
  // The same request from uid 0 succeeds, so the refusals above come from the caller's user and
  // not from the request text.
  EXPECT_EQ(StatusAsUser(0, get), 200);

  // NO_AUTH lets every caller through.
  api().Close();
  // The first server was closed just above, which frees the port for this one.
  StartWith(utils::GetEnvironment("test"), /*noAuth=*/true);
  EXPECT_EQ(StatusAsUser(nobody, get), 200);
}

TEST_F(BrowserInteractionTest, ProfilingPagesPassCallerCheckWithoutCors) {
  auto r = Do("GET", "/debug/pprof/cmdline/");
  ASSERT_TRUE(r.ok());
  // Any status but 500 will do: the point is that the caller was let through, not what the page
  // contains.
  EXPECT_NE(r->status_code, 500);
  // Unlike the refused API requests, which carry the fixed CORS headers even on a 500, these pages
  // send none.
  EXPECT_EQ(Header(*r, "Access-Control-Allow-Methods"), "");
  // The Host check still covers the profiling pages.
  auto rebound = Do("GET", "/debug/pprof/", {{"Host", "evil.example:" + std::to_string(kPort)}});
  ASSERT_TRUE(rebound.ok());
  EXPECT_EQ(rebound->status_code, 500);
}

TEST_F(BrowserInteractionTest, ShutdownAnswersThenSendsExitCode10) {
  // Taken before the request is sent, so the 50ms lower bound below covers the request and the
  // delay before the exit code.
  auto before = std::chrono::steady_clock::now();
  auto r = Do("POST", "/shutdown");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->body, "{\"success\":true}");
  // Waiting does not take the value, which TryReceive must still find afterwards.
  EXPECT_EQ(WaitAnyFor({&app_->ExitCode}, 5s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  EXPECT_EQ(app_->ExitCode.TryReceive(), std::optional<int>(10));
}

TEST_F(BrowserInteractionTest, PrepareProgressServesRegistryEntries) {
  // The registry is filled directly, so the route is tested without preparing a share.
  api().prepareProgress.set("abc", {"Hashing", 5, 10});
  auto r = Do("GET", "/prepare-progress?id=abc");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, R"({"success":true,"found":true,"phase":"Hashing","done":5,"total":10})");
  messages::CreateTransferResponse result;
  result.Success = true;
  result.ShareUrl = "s1";
  // Finishing keeps the last phase and counts and adds "finished" and the result. Env was left
  // unset, so it appears as an empty string.
  api().prepareProgress.finish("abc", result, "");
  r = Do("GET", "/prepare-progress?id=abc");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body,
            R"({"success":true,"found":true,"phase":"Hashing","done":5,"total":10,"finished":true,)"
            R"("result":{"success":true,"env":"","share_url":"s1","uploader_token":""}})");
  // An unknown id is a successful answer with found false, whereas leaving the id out altogether
  // is an error.
  r = Do("GET", "/prepare-progress?id=other");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, R"({"success":true,"found":false,"phase":"","done":0,"total":0})");
}

TEST(PortChoiceTest, PortThatLooksFreeButCannotBeBoundIsPassedOver) {
  if (!testing::EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
  // Bound but not listening: a connection attempt is refused, so the port
  // looks free, yet binding it fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8042);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto app = CreateBaseApp(utils::GetEnvironment("test"));
  app->BrowserInteraction->App = &app->apiHooks;
  // Ports are tried in the order given: binding 8042 fails, so the server moves on to 8046.
  ASSERT_TRUE(app->BrowserInteraction->StartOn({8042, 8046}).ok());
  EXPECT_EQ(app->BrowserInteraction->Port, 8046);
  // Now both ports are taken, 8042 by the raw socket and 8046 by the first app, which must stay
  // alive until this check is done.
  auto again = CreateBaseApp(utils::GetEnvironment("test"));
  again->BrowserInteraction->App = &again->apiHooks;
  auto st = again->BrowserInteraction->StartOn({8042, 8046});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Could not find an open port");
  ::close(fd);
}

}  // namespace
}  // namespace brindlemo::client::localapi
