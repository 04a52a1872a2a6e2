// The manager's local API as the service's web page meets it in a real
// browser: headless Chromium loads a page from an allowed origin that
// creates a share asynchronously (with the CORS preflight a JSON POST
// needs), polls its preparation and reads the status; the same page from a
// disallowed origin is refused before anything is created.
//
// Runs inside a network namespace of its own (loopback only); skipped when
// Chromium is not installed or namespaces are not allowed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "client/app/app.h"
#include "client/localapi/browser_interaction.h"
#include "client/localapi/http_server.h"
#include "client/localapi/routes_local_api.h"
#include "e2e/test_process.h"
#include "localapi/localapi_routes_fakes.h"
#include "utils/environment.h"
#include "utils/files.h"
#include "utils/json.h"

namespace brindlemo::client::localapi {
namespace {

using namespace std::chrono_literals;

constexpr int kManagerPort = 8042;

// The page: the calls the service's page makes, results posted back to
// the page's own server.
const char* kPage = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>share</title></head><body>
<script>
const api = 'http://127.0.0.1:8042';
async function run() {
  const out = {phases: []};
  try {
    const created = await fetch(api + '/create-transfer', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({file: '/tmp/shared.bin', progress_id: 'browser-1', async: true}),
    });
    out.create_status = created.status;
    out.create = await created.json();
    for (let i = 0; i < 200; i++) {
      const p = await (await fetch(api + '/prepare-progress?id=browser-1')).json();
      if (out.phases[out.phases.length - 1] !== p.phase) out.phases.push(p.phase);
      if (p.finished) { out.progress = p; break; }
      await new Promise(r => setTimeout(r, 20));
    }
    out.status = await (await fetch(api + '/status')).json();
  } catch (e) {
    out.error = String(e);
  }
  await fetch('/report', {method: 'POST', body: JSON.stringify(out)});
}
run();
</script></body></html>
)html";

// Serves the page and receives its report.
class PageServer {
 public:
  explicit PageServer(int port)
      : server_([this](utils_web::ResponseWriter& w, const Request& r) { Serve(w, r); }, HttpServer::Options{}) {
    ok_ = server_.Listen("127.0.0.1", port).ok();
    if (ok_) server_.Serve();
  }
  ~PageServer() { (void)server_.Close(); }
  bool ok() const { return ok_; }
  std::optional<std::string> WaitForReport(std::chrono::milliseconds timeout) {
    if (!reported_.WaitFor(timeout)) return std::nullopt;
    std::lock_guard lock(mu_);
    return report_;
  }

 private:
  void Serve(utils_web::ResponseWriter& w, const Request& r) {
    if (r.Path == "/report") {
      {
        std::lock_guard lock(mu_);
        report_ = r.Body;
      }
      reported_.Fire();
      w.WriteHeader(204);
      return;
    }
    if (r.Path != "/") {
      w.WriteHeader(404);
      return;
    }
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.Write(kPage);
  }

  HttpServer server_;
  bool ok_ = false;
  Notification reported_;
  std::mutex mu_;
  std::string report_;  // guarded by mu_
};

// Headless Chromium on one URL, in a process group of its own so that its
// helper processes end with it.
class Browser {
 public:
  Browser(const std::string& chromium, const std::string& url, const std::string& profileDir) {
    // Everything the child needs is made before fork: the child of a
    // threaded process may only exec.
    const std::string dataDir = "--user-data-dir=" + profileDir;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execl(chromium.c_str(), chromium.c_str(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
              "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", dataDir.c_str(), url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Browser() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // helpers that outlived the browser
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class BrowserApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = utils::FindExecutable("chromium");
    if (!found.ok()) GTEST_SKIP() << "chromium is not installed";
    chromium_ = *found;
    if (!brindlemo::testing::EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
    app_ = CreateBaseApp(utils::GetEnvironment("test"));
    app_->PeerId = testing::kPeerId;
    api().App = &app_->apiHooks;
    host_.autoFinish = true;
    routes_ = std::make_unique<LocalApiRoutes>(host_, api().prepareProgress, api().registerFileMu, utils::Log());
    routes_->Install(api());
    ASSERT_TRUE(api().StartOn({kManagerPort}).ok());
  }
  void TearDown() override {
    if (app_) api().Close();
    routes_.reset();
  }

  BrowserInteraction& api() { return *app_->BrowserInteraction; }

  // Loads the page from http://<host>:<port>/ and returns what it reported.
  Json RunPage(const std::string& host, int port) {
    PageServer page(port);
    EXPECT_TRUE(page.ok());
    brindlemo::testing::TempDir profile;
    Browser browser(chromium_, "http://" + host + ":" + std::to_string(port) + "/", profile.path());
    EXPECT_TRUE(browser.started());
    auto report = page.WaitForReport(30s);
    EXPECT_TRUE(report) << "the page reported nothing";
    if (!report) return Json();
    auto j = JsonParse(*report);
    EXPECT_TRUE(j.ok()) << *report;
    return j.ok() ? *j : Json();
  }

  std::string chromium_;
  std::unique_ptr<BaseApp> app_;
  testing::FakeHost host_;
  std::unique_ptr<LocalApiRoutes> routes_;
};

TEST_F(BrowserApiTest, AllowedOriginCreatesAShareAndFollowsIt) {
  Json out = RunPage("localhost", 8000);
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["create_status"], 200);
  EXPECT_EQ(JsonDump(out["create"]),
            R"({"success":true,"env":"test","share_url":"s1","uploader_token":"ut","key_fragment":"kf","accepted":true})");
  EXPECT_EQ(out["progress"]["finished"], true);
  EXPECT_EQ(out["progress"]["phase"], "Done");
  EXPECT_EQ(out["progress"]["result"]["share_url"], "s1");
  EXPECT_FALSE(out["progress"]["result"].contains("accepted"));
  ASSERT_EQ(out["status"]["files"].size(), 1u);
  EXPECT_EQ(out["status"]["files"][0]["share_url"], "s1");
  EXPECT_EQ(out["status"]["env"], "test");
  std::lock_guard lock(host_.mu);
  EXPECT_EQ(host_.startArgs, (std::vector<std::string>{"/tmp/shared.bin", "", "encrypt"}));
}

TEST_F(BrowserApiTest, DisallowedOriginIsRefused) {
  Json out = RunPage("127.0.0.1", 8001);
  ASSERT_TRUE(out.contains("error")) << out.dump();
  EXPECT_FALSE(out.contains("create"));
  std::lock_guard lock(host_.mu);
  EXPECT_TRUE(host_.startArgs.empty());
}

}  // namespace
}  // namespace brindlemo::client::localapi
