// Encrypted downloads from the command line that are interrupted or cannot
// finish. The real binary downloads, each run in a HOME of its own, from a
// seeder assembled from the real parts inside this test and throttled so
// that a download lasts a few seconds; the service stand-in and both
// engines share the test's own network namespace on loopback.
//
// - Interrupted (SIGINT or SIGKILL, before piece 0 or after it) and then
//   run again with the same link: the same bytes, one share row, and no
//   spill file left behind.
// - With a wrong key, or into a file system too small for it: a clear
//   error and exit code 16 on the command line, the error in a running
//   manager's status answer, and no completion report to the service.

#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "client/localapi/loopback_http.h"
#include "client/share/download_start.h"
#include "client/share/share_creation.h"
#include "client/store/sqlite_db_handler.h"
#include "e2e/test_process.h"
#include "support/file_contents.h"
#include "support/mainroad_harness.h"
#include "support/road_fixture.h"
#include "utils/json.h"

namespace brindlemo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 1 MiB/s per torrent: a 4 MiB share takes about four seconds, long enough
// to interrupt it on the way and short enough for a fast suite.
constexpr int kUploadLimit = 1 << 20;
// A resumed download of a few MiB ends in seconds; the margin is for a
// loaded two-core machine.
constexpr auto kDownloadTimeout = 90s;

// Log lines go to standard output, fatal errors to standard error.
std::string Output(ChildProcess& p) { return p.Stdout() + p.Stderr(); }

bool HasSpillFiles(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("br-pending-")) return true;
  }
  return false;
}

// Polls `done` every 50 ms until it holds or `timeout` passes.
template <class F>
bool WaitUntil(F&& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class InterruptedDownloadTest : public StandinRoadTest {
 protected:
  void SetUp() override {
    if (!EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
    StandinRoadTest::SetUp();
    // An address of its own: the downloaders all come from 127.0.0.1, and
    // the engine takes one peer per address, so a killed downloader's stale
    // tracker entry would otherwise stand for the seeder.
    seeder_ = std::make_unique<RoadManager>(home_ / "seeder", standin().Url(), utils::Log(), "127.0.0.2",
                                            kUploadLimit);
  }
  void TearDown() override { seeder_.reset(); }

  // Shares `path` encrypted from the seeder; its full link.
  std::string Share(const std::string& path) {
    auto share = client::ShareFile(*seeder_->host, path, "", true, {});
    EXPECT_TRUE(share.ok()) << share.error().Text();
    if (!share.ok()) return "";
    return standin().Url() + "/" + (*share)->GetShareUrl() + "#" + (*share)->GetKeyFragment();
  }

  std::map<std::string, std::optional<std::string>> Env(const std::string& home) {
    fs::create_directories(home + "/tmp");
    return {{"HOME", home},
            {"WWW_SERVER", standin().Url()},
            {"TMPDIR", home + "/tmp"},
            {"BRINDLEMO_PROGRESS", "false"}};
  }

  std::unique_ptr<ChildProcess> Download(const std::string& home, const std::string& link,
                                         std::map<std::string, std::optional<std::string>> extra = {}) {
    auto env = Env(home);
    env.insert(extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(std::vector<std::string>{kBinary, "-e", "docker", "-v", link}, env);
  }

  size_t SeederPeers() {
    size_t n = 0;
    for (const auto& t : seeder_->engine->Torrents()) n += t->Peers().size();
    return n;
  }

  static size_t ShareRows(const std::string& home) {
    client::SQLiteDBHandler db(utils::Log(), home + "/.brindlemo/docker.db");
    if (!db.InitDB().ok()) return 0;
    auto rows = db.GetAllShares();
    return rows.ok() ? rows->size() : 0;
  }

  std::unique_ptr<RoadManager> seeder_;
};

struct Interruption {
  const char* name;
  bool folder;
  int signal;
  bool after_piece0;  // interrupted once plaintext reached the disk
};

TEST_F(InterruptedDownloadTest, ResumedDownloadsEndByteIdentical) {
  WriteRandom(home_ / "src/secret.bin", 4 * 1024 * 1024 + 123, 31);
  WriteRandom(home_ / "src/album/one.jpg", 2 * 1024 * 1024 + 5, 32);
  WriteRandom(home_ / "src/album/deep/two.txt", 1536 * 1024, 33);
  const std::string fileLink = Share(home_ / "src/secret.bin");
  const std::string folderLink = Share(home_ / "src/album");
  ASSERT_FALSE(fileLink.empty());
  ASSERT_FALSE(folderLink.empty());

  const Interruption cases[] = {
      {"file_sigkill_before_piece0", false, SIGKILL, false},
      {"file_sigint_after_piece0", false, SIGINT, true},
      {"folder_sigint_before_piece0", true, SIGINT, false},
      {"folder_sigkill_after_piece0", true, SIGKILL, true},
  };
  for (const Interruption& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = home_ / c.name;
    const std::string link = c.folder ? folderLink : fileLink;
    const std::string got = home + (c.folder ? "/Downloads/album/one.jpg" : "/Downloads/secret.bin");
    // Every downloader dials from 127.0.0.1, one peer to the seeder: the
    // last case's connection must be gone first (see below).
    EXPECT_TRUE(WaitUntil([&] { return SeederPeers() == 0; }, 20s));
    {
      auto first = Download(home, link);
      // The share's record is saved and its torrent added.
      ASSERT_TRUE(first->WaitForOutput("Download started for", 30s)) << first->Stdout() << first->Stderr();
      if (c.after_piece0) {
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(got) && fs::file_size(got) > 0; }, 30s)) << first->Stdout();
      }
      first->Signal(c.signal);
      auto code = first->WaitExit(30s);
      ASSERT_TRUE(code.has_value());
      if (c.signal == SIGINT) {
        EXPECT_EQ(*code, 0) << first->Stdout() << first->Stderr();
      }
      // On a loaded machine the last piece can land before the signal does;
      // the run below still has to end byte-identical, so the case is kept.
      if (Output(*first).find("Download complete") != std::string::npos) {
        std::cerr << c.name << ": the download finished before it was interrupted\n";
      }
    }
    if (c.signal == SIGKILL) {
      // What a run killed while it held pieces for piece 0 leaves behind;
      // the next start removes it.
      std::ofstream(home + "/tmp/br-pending-killed.bin") << std::string(4096, 'x');
    }
    // The seeder refuses a second connection from the same peer while the
    // first one lasts; the restarted downloader would wait a minute before
    // it tries again.
    EXPECT_TRUE(WaitUntil([&] { return SeederPeers() == 0; }, 20s));
    auto again = Download(home, link);
    ASSERT_EQ(again->WaitExit(kDownloadTimeout), std::optional<int>(0)) << again->Stdout() << again->Stderr();
    EXPECT_NE(Output(*again).find("Download complete"), std::string::npos) << Output(*again);
    if (c.folder) {
      EXPECT_TRUE(Tree(home + "/Downloads/album") == Tree(home_ / "src/album")) << "folder differs";
    } else {
      EXPECT_TRUE(ReadAll(got) == ReadAll(home_ / "src/secret.bin")) << "file differs";
    }
    EXPECT_EQ(ShareRows(home), 1u) << "one link, one share row";
    EXPECT_FALSE(HasSpillFiles(home + "/tmp"));
  }
}

TEST_F(InterruptedDownloadTest, WrongKeyEndsWithClearError) {
  WriteRandom(home_ / "src/f.bin", 1024 * 1024, 51);
  std::string link = Share(home_ / "src/f.bin");
  ASSERT_FALSE(link.empty());
  // Another valid key: piece 0 passes its hash check but cannot be opened.
  char& c = link[link.find('#') + 10];
  c = c == 'A' ? 'B' : 'A';
  auto run = Download(home_ / "wrongkey", link);
  ASSERT_EQ(run->WaitExit(kDownloadTimeout), std::optional<int>(client::kExitDownloadFailed)) << Output(*run);
  EXPECT_NE(Output(*run).find("Download failed: "), std::string::npos) << Output(*run);
  EXPECT_NE(Output(*run).find("wrong key or corrupt"), std::string::npos) << Output(*run);
  EXPECT_EQ(standin().Log().find("/download_completed"), std::string::npos);
}

TEST_F(InterruptedDownloadTest, FullDiskEndsWithClearErrorAndNoCompletionReport) {
  WriteRandom(home_ / "src/big.bin", 4 * 1024 * 1024, 41);
  const std::string link = Share(home_ / "src/big.bin");
  ASSERT_FALSE(link.empty());
  const std::string small = home_ / "small";
  fs::create_directories(small);
  // The suite runs in a mount namespace of its own, so this tmpfs is seen
  // by this test (and its children) only.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};

  {
    SCOPED_TRACE("command line");
    auto run = Download(home_ / "cli", link, {{"DOWNLOAD_DIR", small + "/cli"}});
    auto code = run->WaitExit(kDownloadTimeout);
    ASSERT_EQ(code, std::optional<int>(client::kExitDownloadFailed)) << run->Stdout() << run->Stderr();
    const std::string out = Output(*run);
    EXPECT_NE(out.find("Download failed: "), std::string::npos) << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    EXPECT_EQ(out.find("Download complete"), std::string::npos);
  }
  {
    SCOPED_TRACE("manager status");
    // The command line's connection from 127.0.0.1 is gone before the
    // manager dials from the same address.
    EXPECT_TRUE(WaitUntil([&] { return SeederPeers() == 0; }, 20s));
    const std::string home = home_ / "manager";
    auto env = Env(home);
    env["DOWNLOAD_DIR"] = small + "/manager";
    ChildProcess manager({kBinary, "-e", "docker"}, env);
    ASSERT_TRUE(manager.WaitForOutput("Manager started on port 8042", 20s)) << Output(manager);
    RunResult handed = RunBinary({kBinary, "-e", "docker", link}, home, env, 30s);
    ASSERT_EQ(handed.code, 0) << handed.out << handed.err;
    std::string state, error;
    ASSERT_TRUE(WaitUntil(
        [&] {
          client::localapi::LoopbackRequest req;
          req.port = 8042;
          req.target = "/status";
          req.timeout = 2s;
          auto res = client::localapi::DoLoopbackRequest(req);
          if (!res.ok()) return false;
          auto j = JsonParse(res->body);
          if (!j.ok() || !(*j)["files"].is_array() || (*j)["files"].empty()) return false;
          const Json& f = (*j)["files"][0];
          state = f.value("torrent_state", "");
          error = f.value("error_message", "");
          return state == "error";
        },
        kDownloadTimeout))
        << "last state " << state << "\n"
        << Output(manager);
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_EQ(RunBinary({kBinary, "shutdown", "-e", "docker"}, home, env).code, 0);
    EXPECT_TRUE(manager.WaitExit(10s).has_value());
  }
  EXPECT_EQ(standin().Log().find("/download_completed"), std::string::npos) << standin().Log();
}

}  // namespace
}  // namespace brindlemo::testing
