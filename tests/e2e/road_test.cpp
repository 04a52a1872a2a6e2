// The main road on one machine: the service stand-in on 127.0.0.1:8000, a
// manager of the local environment, shares made through the command line
// (in-process and handed to the running manager), and a restart that brings
// the recorded shares back.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/test_process.h"

namespace brindlemo::testing {
namespace {

using namespace std::chrono_literals;


class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
    service_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(BRINDLEMO_SOURCE_DIR) + "/tools/service-standin/standin.py"},
        std::map<std::string, std::optional<std::string>>{});
    ASSERT_TRUE(service_->WaitForOutput("listening on http://127.0.0.1:8000", 10s)) << service_->Stderr();
    file_ = home_.path() + "/report.bin";
    std::ofstream(file_) << std::string(300000, 'r');
  }

  std::map<std::string, std::optional<std::string>> Env() {
    return {{"HOME", home_.path()}, {"BRINDLEMO_PROGRESS", "false"}};
  }

  // The printed share link's id and key fragment.
  static std::pair<std::string, std::string> LinkIn(const std::string& out) {
    std::smatch m;
    static const std::regex link(R"(Encrypted share link: http://127\.0\.0\.1:8000/([A-Za-z0-9]+)#([A-Za-z0-9_-]{43})\n)");
    if (!std::regex_search(out, m, link)) return {};
    return {m[1], m[2]};
  }

  TempDir home_;
  std::string file_;
  std::unique_ptr<ChildProcess> service_;
};

TEST_F(RoadTest, SharesFromTheCommandLineAndRestart) {
  std::string firstId;
  {
    // No manager yet: this invocation becomes the manager and shares in-process.
    ChildProcess manager({kBinary, "-e", "local", file_}, Env());
    ASSERT_TRUE(manager.WaitForOutput("Encrypted share link: ", 20s)) << manager.Stdout() << manager.Stderr();
    auto [id, key] = LinkIn(manager.Stdout());
    ASSERT_FALSE(id.empty()) << manager.Stdout();
    firstId = id;

    // A later invocation hands its share to the running manager.
    RunResult handed = RunBinary({kBinary, "-e", "local", file_}, home_.path(), Env(), 20s);
    ASSERT_EQ(handed.code, 0) << handed.out << handed.err;
    auto [id2, key2] = LinkIn(handed.out);
    EXPECT_FALSE(id2.empty()) << handed.out;
    EXPECT_NE(id2, firstId);
    EXPECT_NE(key2, key);

    manager.Signal(SIGINT);
    ASSERT_EQ(manager.WaitExit(10s), std::optional<int>(0)) << manager.Stderr();
  }

  // The restarted manager brings both recorded shares back.
  ChildProcess again({kBinary, "-e", "local"}, Env());
  ASSERT_TRUE(again.WaitForOutput("Manager started on port 8042", 20s)) << again.Stdout() << again.Stderr();
  const std::string out = again.Stdout() + again.Stderr();
  EXPECT_NE(out.find("Starting share"), std::string::npos) << out;
  EXPECT_NE(out.find(firstId), std::string::npos) << out;
  EXPECT_EQ(RunBinary({kBinary, "shutdown", "-e", "local"}, home_.path(), Env()).code, 0);
  EXPECT_EQ(again.WaitExit(10s), std::optional<int>(10));
}

}  // namespace
}  // namespace brindlemo::testing
