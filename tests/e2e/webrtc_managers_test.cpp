// Two managers (the real binary) on two test hosts that can reach each
// other only over WebRTC: every direct TCP and uTP path between the hosts
// is cut, while the service stand-in and the WebSocket tracker (the npm
// bittorrent-tracker server) answer on host A's link address, and the
// stand-in's HTTP tracker tells each manager where the other is. Shares made
// on A are downloaded on B byte-identical from a peer at a WebRTC bridge
// address, never a direct one; the seeder's file-status lists
// the downloader at a WebRTC bridge address with its speed; a download
// goes on after the seeder restarts.

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "client/localapi/loopback_http.h"
#include "e2e/test_process.h"
#include "support/file_contents.h"
#include "support/netns.h"
#include "support/real_ws_tracker.h"
#include "utils/json.h"
#include "utils/loopback_ranges.h"

namespace brindlemo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first port a manager's local API tries.
constexpr int kLocalApiPort = 8042;
// Bounds for a loaded two-core machine: a manager starts in a few seconds
// and a few MiB cross in seconds once the peers have met.
constexpr auto kStartTimeout = 60s;
constexpr auto kDownloadTimeout = 180s;

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

bool AtBridgeAddress(const std::string& ip) {
  in_addr a{};
  return ::inet_pton(AF_INET, ip.c_str(), &a) == 1 && utils::kBridgeLoopbackBlock.Contains(ntohl(a.s_addr));
}

// The share id of a link "<server>/<id>[#key]".
std::string ShareUrlOf(const std::string& link) {
  const std::string noKey = link.substr(0, link.find('#'));
  return noKey.substr(noKey.rfind('/') + 1);
}

// The remote addresses of the peer connections a manager logged.
std::vector<std::string> ConnectedPeerAddresses(const std::string& log) {
  std::vector<std::string> out;
  // Key names may be wrapped in terminal colour codes.
  static const std::regex kAddr("event(?:\x1b\\[[0-9;]*m)*=peer_connected.*remote_addr(?:\x1b\\[[0-9;]*m)*=\"([0-9.]+):");
  for (std::sregex_iterator it(log.begin(), log.end(), kAddr), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

class WebRtcManagersTest : public ::testing::Test {
 protected:
  // Builds the hosts, the services and the cut; with `rateKbit` above 0
  // the link carries at most that much each way.
  void Up(int rateKbit) {
    if (std::string why = CanMakeHosts(); !why.empty()) GTEST_SKIP() << why;
    tracker_ = std::make_unique<RealWsTracker>();
    ASSERT_TRUE(tracker_->ok()) << tracker_->Error();
    auto hosts = HostPair::Make(std::to_string(::getpid()));
    ASSERT_TRUE(hosts.ok()) << hosts.error().Text();
    hosts_ = std::move(*hosts);
    auto wsFwd = NetnsForwarder::Start(hosts_->NameA(), hosts_->AddrA(), 0, PortOf(tracker_->Url()));
    ASSERT_TRUE(wsFwd.ok()) << wsFwd.error().Text();
    wsFwd_ = std::move(*wsFwd);
    // The stand-in runs on A itself, so its HTTP tracker hands each
    // manager the other's link address: only the cut keeps them apart.
    standin_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{IpTool(), "netns", "exec", hosts_->NameA(), "python3",
                                 std::string(BRINDLEMO_SOURCE_DIR) + "/tools/service-standin/standin.py", "--host",
                                 hosts_->AddrA(), "--port", "0", "--ws-tracker",
                                 "ws://" + hosts_->AddrA() + ":" + std::to_string(wsFwd_->Port())},
        std::map<std::string, std::optional<std::string>>{});
    ASSERT_TRUE(standin_->WaitForOutput("listening on http://", kStartTimeout)) << standin_->Stderr();
    std::smatch m;
    const std::string said = standin_->Stdout();
    ASSERT_TRUE(std::regex_search(said, m, std::regex("listening on (http://[0-9.]+:[0-9]+)"))) << said;
    server_ = m[1];
    auto cut = CutPeerPaths(*hosts_, {wsFwd_->Port(), PortOf(server_)}, rateKbit);
    ASSERT_TRUE(cut.ok()) << cut.error().Text();
  }

  std::map<std::string, std::optional<std::string>> ManagerEnv(const std::string& home) {
    return {{"HOME", home},
            {"WWW_SERVER", server_},
            {"DISABLE_WEBTORRENT", "false"},
            // The engine listens on the link, not on loopback only.
            {"BRINDLEMO_QUIET_ENGINE", std::nullopt}};
  }

  std::unique_ptr<ChildProcess> OnHost(const std::string& ns, std::vector<std::string> args,
                                       std::map<std::string, std::optional<std::string>> env) {
    std::vector<std::string> line{IpTool(), "netns", "exec", ns, kBinary, "-e", "docker"};
    line.insert(line.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(line, std::move(env));
  }

  std::unique_ptr<ChildProcess> StartSeeder(const std::string& home) {
    auto p = OnHost(hosts_->NameA(), {}, ManagerEnv(home));
    EXPECT_TRUE(p->WaitForOutput("Manager started on port", kStartTimeout)) << p->Stdout() << p->Stderr();
    return p;
  }

  // Shares `path` through the manager running on A; its link.
  std::string Share(const std::string& home, const std::string& path, bool encrypt) {
    std::vector<std::string> args;
    if (!encrypt) args.push_back("--no-encryption");
    args.push_back(path);
    auto p = OnHost(hosts_->NameA(), args, ManagerEnv(home));
    EXPECT_EQ(p->WaitExit(120s), std::optional<int>(0)) << p->Stdout() << p->Stderr();
    const std::string out = p->Stdout() + p->Stderr();
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Encrypted share link: (\\S+)")) ||
        std::regex_search(out, m, std::regex("Created new share: (\\S+) for file"))) {
      return m[1];
    }
    ADD_FAILURE() << "no link in: " << out;
    return "";
  }

  // A download of `link` on B into `dir`, in a manager of its own that
  // ends with the download.
  std::unique_ptr<ChildProcess> StartDownload(const std::string& link, const std::string& dir) {
    fs::create_directories(dir + "/home");
    auto env = ManagerEnv(dir + "/home");
    env["DOWNLOAD_DIR"] = dir;
    return OnHost(hosts_->NameB(), {link}, env);
  }

  // The file-status answer of the manager running on A.
  Json FileStatusOnA(const std::string& shareUrl) {
    Json answer;
    auto ran = RunInNamespace(hosts_->NameA(), [&] {
      client::localapi::LoopbackRequest req;
      req.port = kLocalApiPort;
      req.target = "/file-status?share_url=" + shareUrl;
      req.timeout = 5s;
      auto res = client::localapi::DoLoopbackRequest(req);
      if (!res.ok()) return;
      if (auto j = JsonParse(res->body); j.ok()) answer = *j;
    });
    EXPECT_TRUE(ran.ok()) << ran.error().Text();
    return answer;
  }

  std::string Logs(ChildProcess& p) { return p.Stdout() + p.Stderr(); }
  std::string Services() { return "\n--- service:\n" + standin_->Stderr() + "\n--- tracker:\n" + tracker_->Stderr(); }

  TempDir root_;
  std::unique_ptr<RealWsTracker> tracker_;
  std::unique_ptr<HostPair> hosts_;
  std::unique_ptr<NetnsForwarder> wsFwd_;
  std::unique_ptr<ChildProcess> standin_;
  std::string server_;
};

TEST_F(WebRtcManagersTest, SharesCrossOverWebRtcOnly) {
  Up(0);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string src = root_ / "src";
  WriteRandom(src + "/plain.dat", 2 * 1024 * 1024 + 5, 1);
  WriteRandom(src + "/secret.bin", 2 * 1024 * 1024 + 11, 2);
  WriteRandom(src + "/album/one.jpg", 700 * 1024, 3);
  WriteRandom(src + "/album/deep/two.txt", 4321, 4);
  WriteRandom(src + "/album/empty", 0, 5);

  auto seeder = StartSeeder(root_ / "seeder");
  struct Case {
    const char* name;
    bool encrypt;
  };
  const Case cases[] = {{"plain.dat", false}, {"secret.bin", true}, {"album", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = Share(root_ / "seeder", src + "/" + c.name, c.encrypt);
    ASSERT_FALSE(link.empty());
    EXPECT_EQ(link.find('#') != std::string::npos, c.encrypt) << link;
    const std::string dl = root_ / (std::string("dl-") + c.name);
    auto down = StartDownload(link, dl);
    ASSERT_EQ(down->WaitExit(kDownloadTimeout), std::optional<int>(0))
        << Logs(*down) << "\n--- seeder:\n" << Logs(*seeder) << Services();
    const auto addrs = ConnectedPeerAddresses(Logs(*down));
    EXPECT_FALSE(addrs.empty()) << Logs(*down);
    for (const auto& a : addrs) EXPECT_TRUE(AtBridgeAddress(a)) << "a peer met outside WebRTC: " << a;
    if (fs::is_directory(src + "/" + c.name)) {
      EXPECT_EQ(Tree(dl + "/" + c.name), Tree(src + "/" + c.name)) << "folder differs";
      EXPECT_TRUE(fs::exists(dl + "/" + c.name + "/empty"));
    } else {
      EXPECT_TRUE(ReadAll(dl + "/" + c.name) == ReadAll(src + "/" + c.name)) << "file differs";
    }
  }
  seeder->Signal(SIGTERM);
  EXPECT_EQ(seeder->WaitExit(30s), std::optional<int>(0));
}

TEST_F(WebRtcManagersTest, FileStatusShowsTheWebRtcPeerAndADownloadResumesAfterTheSeederRestarts) {
  // 16 Mbit/s: the 8 MiB take about four seconds, long enough to see the
  // peer in file-status and to restart the seeder in the middle.
  Up(16000);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string file = root_ / "src/movie.bin";
  WriteRandom(file, 8 * 1024 * 1024 + 3, 6);
  const std::string seederHome = root_ / "seeder";
  auto seeder = StartSeeder(seederHome);
  const std::string link = Share(seederHome, file, true);
  ASSERT_FALSE(link.empty());
  auto down = StartDownload(link, root_ / "dl");

  // The downloader appears at a bridge address with a speed (a speed is
  // the difference of two samples, so it shows from the second answer on).
  Json peer;
  for (auto until = std::chrono::steady_clock::now() + kDownloadTimeout;
       peer.is_null() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(250ms)) {
    const Json status = FileStatusOnA(ShareUrlOf(link));
    if (!status.is_object() || !status.contains("file_status")) continue;
    const Json peers = status["file_status"].value("peers", Json::object());
    if (!peers.is_object()) continue;
    for (const auto& [id, p] : peers.items()) {
      if (p.value("up_speed", int64_t{0}) > 0) peer = p;
    }
  }
  ASSERT_FALSE(peer.is_null()) << Logs(*down) << "\n--- seeder:\n" << Logs(*seeder) << Services();
  const std::string addr = peer.value("ip", "");
  EXPECT_TRUE(AtBridgeAddress(addr.substr(0, addr.rfind(':')))) << peer.dump();
  EXPECT_EQ(peer.value("peer_id", "").size(), 20u) << peer.dump();

  seeder->Signal(SIGTERM);
  ASSERT_EQ(seeder->WaitExit(30s), std::optional<int>(0)) << Logs(*seeder);
  const bool cutShort = !down->WaitExit(0ms).has_value();
  EXPECT_TRUE(cutShort) << "the download ended before the seeder stopped";

  auto again = StartSeeder(seederHome);
  ASSERT_EQ(down->WaitExit(kDownloadTimeout), std::optional<int>(0))
      << Logs(*down) << "\n--- seeder:\n" << Logs(*again) << Services();
  EXPECT_TRUE(ReadAll(root_ / "dl/movie.bin") == ReadAll(file)) << "resumed download differs";
  // Met once before the restart and once after, both times over WebRTC.
  const auto addrs = ConnectedPeerAddresses(Logs(*down));
  EXPECT_GE(addrs.size(), 2u) << Logs(*down);
  for (const auto& a : addrs) EXPECT_TRUE(AtBridgeAddress(a)) << "a peer met outside WebRTC: " << a;
  again->Signal(SIGTERM);
  EXPECT_EQ(again->WaitExit(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace brindlemo::testing
