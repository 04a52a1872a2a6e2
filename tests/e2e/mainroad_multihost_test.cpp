// Two managers on two hosts (network namespaces joined by a veth link, each
// manager with its own home folder) and the stand-in service: the seeder
// shares an encrypted file, an encrypted folder and a plain file; the other
// host downloads each by its link and gets the same bytes; then the seeder
// restarts from its database alone and serves a second download.
//
// Each manager runs in a child copy of this test program (the host role
// below), started inside its namespace with "ip netns exec".

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "client/share/download_start.h"
#include "client/share/share_creation.h"
#include "e2e/test_process.h"
#include "support/file_contents.h"
#include "support/mainroad_harness.h"
#include "support/netns.h"
#include "support/road_fixture.h"

namespace brindlemo::client {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::HostPair;
using testing::IpTool;
using testing::NetnsForwarder;
using testing::ReadAll;
using testing::RoadManager;
using testing::Tree;
using testing::WriteRandom;

// An unset variable reads as an empty string, so the role code treats unset and empty alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Empty items are dropped: "a;;b;" gives a and b. The seed role relies on this when it looks at
// the last character of an item.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, sep);) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Standard output is a pipe here and would be buffered in blocks. Without the flush the parent
// could wait for READY while the line still sat in this process.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// SIGTERM must already be blocked in every thread. Otherwise its default action could end the
// process before sigwait takes the signal, and the manager would not be stopped in order.
void WaitForTerminate() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

// The manager of one host; only ever run by the multi-host test below.
TEST(MainroadHostRole, DISABLED_Run) {
  const std::string role = Env("MAINROAD_ROLE");
  // Keeps the role from starting a manager when someone runs all disabled tests by hand.
  if (role.empty()) GTEST_SKIP() << "run by the multi-host test only";
  // Every thread made from here on keeps SIGTERM blocked, so the role can
  // wait for it and stop in order.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (!Env("MAINROAD_TEST_DEBUG").empty()) utils::StandardLogger()->SetLevel(utils::Level::Debug);

  RoadManager m(Env("MAINROAD_HOME"), Env("MAINROAD_SERVER"), utils::Log(), Env("MAINROAD_LISTEN"));
  if (role == "seed") {
    for (const auto& item : Split(Env("MAINROAD_ITEMS"), ';')) {
      // The last character of an item is a marker and not part of the path: "/r/src/album+" shares
      // /r/src/album encrypted, while "/r/src/plain.dat-" shares the file plain.
      const bool encrypt = item.back() == '+';
      const std::string path = item.substr(0, item.size() - 1);
      auto share = ShareFile(*m.host, path, "", encrypt, {});
      ASSERT_TRUE(share.ok()) << share.error().Text();
      std::string link = Env("MAINROAD_SERVER") + "/" + (*share)->GetShareUrl();
      if (encrypt) link += "#" + (*share)->GetKeyFragment();
      // Links() in the parent reads this line back and accepts exactly three space-separated
      // parts, so a shared name must not contain a space.
      Say("LINK " + fs::path(path).filename().string() + " " + link);
    }
    // Printed only after the last share, so a parent that has seen READY can read all LINK lines
    // at once.
    Say("READY");
    WaitForTerminate();
  } else if (role == "reseed") {
    // MAINROAD_HOME has to be the folder an earlier seed role used; no items are passed, so there
    // is nothing else to serve.
    m.RestartShares();
    Say("READY");
    WaitForTerminate();
  } else if (role == "download") {
    for (const auto& link : Split(Env("MAINROAD_LINKS"), ' ')) {
      auto share = DownloadFromUrl(*m.host, link);
      ASSERT_TRUE(share.ok()) << share.error().Text();
      // Links are fetched one after another, each with its own limit of MAINROAD_WAIT seconds, or
      // 90 when that is not set.
      ASSERT_EQ(WaitAnyFor({&m.app->ExitCode}, std::chrono::seconds(std::atoi(Env("MAINROAD_WAIT").empty() ? "90" : Env("MAINROAD_WAIT").c_str()))), 0) << "download did not end";
      ASSERT_EQ(m.app->ExitCode.TryReceive(), std::optional<int>(0));
      ASSERT_TRUE((*share)->DownloadIsComplete());
      Say("DOWNLOADED " + (*share)->GetFileName());
    }
  }
}

// Resolves to the running test program whatever the working directory or the name it was started
// by.
std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// The role settings are written into extra last and so win over equal keys from the caller. The
// role's name starts with DISABLED_, so the filter alone would not run it. "ip netns exec"
// replaces itself with the program, which lets a signal sent to the child reach the role.
std::unique_ptr<ChildProcess> StartRole(const std::string& ns, const std::string& listen, const std::string& role,
                                        const std::string& home, const std::string& server,
                                        std::map<std::string, std::optional<std::string>> extra) {
  extra["MAINROAD_ROLE"] = role;
  extra["MAINROAD_LISTEN"] = listen;
  extra["MAINROAD_HOME"] = home;
  extra["MAINROAD_SERVER"] = server;
  extra["HOME"] = home;
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{IpTool(), "netns", "exec", ns, SelfPath(), "--gtest_filter=MainroadHostRole.DISABLED_Run",
                               "--gtest_also_run_disabled_tests"},
      std::move(extra));
}

std::map<std::string, std::string> Links(const std::string& out) {
  std::map<std::string, std::string> links;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) {
    if (line.rfind("LINK ", 0) != 0) continue;
    auto parts = Split(line, ' ');
    if (parts.size() == 3) links[parts[1]] = parts[2];
  }
  return links;
}

class MainroadMultiHostTest : public testing::StandinRoadTest {
 protected:
  void SetUp() override {
    if (std::string why = testing::CanMakeHosts(); !why.empty()) GTEST_SKIP() << why;
    StandinRoadTest::SetUp();
  }
};

TEST_F(MainroadMultiHostTest, SharesAcrossTwoHostsAndServesAfterASeederRestart) {
  const std::string root = home_.path();

  // The process id in the name keeps the hosts of test programs running at the same time apart.
  auto hosts = HostPair::Make(std::to_string(::getpid()));
  ASSERT_TRUE(hosts.ok()) << hosts.error().Text();
  // The service (and its tracker) answers on host A's link address, which
  // host B reaches over the link.
  auto fwd = NetnsForwarder::Start((*hosts)->NameA(), (*hosts)->AddrA(), 0, standin().Port());
  ASSERT_TRUE(fwd.ok()) << fwd.error().Text();
  // The forwarder was given port 0, meaning any free port, so the real number has to be asked for
  // here.
  const std::string server = "http://" + (*hosts)->AddrA() + ":" + std::to_string((*fwd)->Port());

  // Sizes such as 3 MiB + 11 bytes do not end on a block boundary, so a transfer that mishandles a
  // short tail shows up.
  WriteRandom(root + "/src/secret.bin", 3 * 1024 * 1024 + 11, 7);
  WriteRandom(root + "/src/album/one.jpg", 700 * 1024, 8);
  WriteRandom(root + "/src/album/deep/two.txt", 4321, 9);
  WriteRandom(root + "/src/plain.dat", 5 * 1024 * 1024 + 3, 10);
  const std::string items =
      root + "/src/secret.bin+;" + root + "/src/album+;" + root + "/src/plain.dat-";

  auto seeder = StartRole((*hosts)->NameA(), (*hosts)->AddrA(), "seed", root + "/seeder", server, {{"MAINROAD_ITEMS", items}});
  ASSERT_TRUE(seeder->WaitForOutput("READY", std::chrono::seconds(60)))
      << seeder->Stdout() << seeder->Stderr() << standin().Log();
  auto links = Links(seeder->Stdout());
  // Checked before the lookups below, because operator[] would quietly insert an empty link for a
  // missing name.
  ASSERT_EQ(links.size(), 3u) << seeder->Stdout();
  EXPECT_NE(links["secret.bin"].find('#'), std::string::npos);
  EXPECT_NE(links["album"].find('#'), std::string::npos);
  EXPECT_EQ(links["plain.dat"].find('#'), std::string::npos);

  auto down = StartRole((*hosts)->NameB(), (*hosts)->AddrB(), "download", root + "/downloader", server,
                        {{"MAINROAD_LINKS", links["secret.bin"] + " " + links["album"] + " " + links["plain.dat"]}});
  // The child is a gtest program, so exit code 0 also means that none of the role's own assertions
  // failed.
  ASSERT_EQ(down->WaitExit(std::chrono::seconds(240)), std::optional<int>(0))
      << down->Stdout() << down->Stderr() << "\n--- seeder:\n" << seeder->Stderr() << "\n--- service:\n" << standin().Log();
  const std::string got = root + "/downloader/Downloads";
  EXPECT_TRUE(ReadAll(got + "/secret.bin") == ReadAll(root + "/src/secret.bin")) << "encrypted file differs";
  EXPECT_TRUE(ReadAll(got + "/plain.dat") == ReadAll(root + "/src/plain.dat")) << "plain file differs";
  auto want = Tree(root + "/src/album");
  // Guards the comparison below, which two empty trees would pass as well.
  EXPECT_EQ(want.size(), 2u);
  EXPECT_TRUE(Tree(got + "/album") == want) << "encrypted folder differs";

  seeder->Signal(SIGTERM);
  // The old seeder must be gone before the next one starts, as both use the same home folder and
  // address.
  ASSERT_EQ(seeder->WaitExit(std::chrono::seconds(30)), std::optional<int>(0)) << seeder->Stderr();

  auto reseeder = StartRole((*hosts)->NameA(), (*hosts)->AddrA(), "reseed", root + "/seeder", server, {});
  ASSERT_TRUE(reseeder->WaitForOutput("READY", std::chrono::seconds(60))) << reseeder->Stderr();
  // A new home folder, so the bytes have to come over the link and cannot be the first download's
  // copy.
  auto again = StartRole((*hosts)->NameB(), (*hosts)->AddrB(), "download", root + "/again", server,
                         {{"MAINROAD_LINKS", links["secret.bin"]}});
  ASSERT_EQ(again->WaitExit(std::chrono::seconds(120)), std::optional<int>(0)) << again->Stdout() << again->Stderr();
  EXPECT_TRUE(ReadAll(root + "/again/Downloads/secret.bin") == ReadAll(root + "/src/secret.bin"))
      << "download from the restarted seeder differs";
  reseeder->Signal(SIGTERM);
  EXPECT_EQ(reseeder->WaitExit(std::chrono::seconds(30)), std::optional<int>(0));
}

}  // namespace
}  // namespace brindlemo::client
