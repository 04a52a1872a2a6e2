/*
 * Checks how an environment name selects a server and database, where the program keeps its data,
 * and how slash paths and caller positions are turned into text. Results that depend on the
 * process environment are pinned with ScopedEnv before the call, while the data path tests derive
 * their expected values from HomeDir() and so hold for any account. Joining and cleaning paths is
 * tested by itself with a table, since the data paths rely on the same rules.
 */
#include "utils/environment.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "utils/log.h"
#include "utils/logging_setup.h"
#include "log_capture.h"

namespace brindlemo::utils {
namespace {

using testing::ScopedCaptureLogger;
using testing::ScopedEnv;

TEST(EnvironmentTest, GetEnvironmentPicksExactNameElseLive) {
  // Keeps a WWW_SERVER inherited from the shell from replacing the built-in URL that the docker
  // row expects.
  ScopedEnv www("WWW_SERVER", std::nullopt);
  struct Case {
    std::string name;
    Environment want;
  };
  const Case cases[] = {
      {"live", {"live", BRINDLEMO_LIVE_SERVER_URL, "brindlemo.db"}},
      {"test", {"test", BRINDLEMO_TEST_SERVER_URL, "test.db"}},
      {"local", {"local", "http://127.0.0.1:8000", "local.db"}},
      {"docker", {"docker", BRINDLEMO_DOCKER_SERVER_URL, "docker.db"}},
      {"unittest", {"unittest", "http://127.0.0.1:8000", "unittest.db"}},
      {"Live", {"live", BRINDLEMO_LIVE_SERVER_URL, "brindlemo.db"}},
      {"TEST", {"live", BRINDLEMO_LIVE_SERVER_URL, "brindlemo.db"}},
      {"", {"live", BRINDLEMO_LIVE_SERVER_URL, "brindlemo.db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name=" + c.name);
    ScopedCaptureLogger capture;
    EXPECT_EQ(GetEnvironment(c.name), c.want);
    // The line is built from the environment chosen, not the name asked for: "TEST" has to log
    // `live`.
    EXPECT_EQ(capture.Lines(),
              std::vector<std::string>{"debug: Using environment: " + c.want.Name + ". Server: " + c.want.ServerUrl});
  }
}

TEST(EnvironmentTest, DockerServerComesFromWwwServerEvenWhenEmpty) {
  {
    // Set but empty still overrides the built-in URL; only an unset variable leaves it in place.
    ScopedEnv www("WWW_SERVER", "");
    EXPECT_EQ(DockerEnvironment().ServerUrl, "");
    EXPECT_EQ(GetEnvironment("docker").ServerUrl, "");
  }
  {
    ScopedEnv www("WWW_SERVER", "http://web:9000");
    EXPECT_EQ(DockerEnvironment(), (Environment{"docker", "http://web:9000", "docker.db"}));
  }
}

TEST(EnvironmentTest, PieceCompletionDirIsBaseForLiveOnly) {
  EXPECT_EQ(GetEnvironment("live").PieceCompletionDir("/data/b"), "/data/b");
  EXPECT_EQ(GetEnvironment("test").PieceCompletionDir("/data/b"), "/data/b/piece-completion-test");
  EXPECT_EQ(GetEnvironment("unittest").PieceCompletionDir("/data/b/"), "/data/b/piece-completion-unittest");
}

TEST(EnvironmentTest, HomeDirPrefersHomeThenTheUserDatabase) {
  {
    ScopedEnv home("HOME", "/tmp/somebody");
    EXPECT_EQ(GetHomeDir(), "/tmp/somebody");
  }
  // An empty HOME counts as missing, so the folder has to come from the password entry of the real
  // user id.
  ScopedEnv home("HOME", "");
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(GetHomeDir(), pw->pw_dir);
}

TEST(EnvironmentTest, DataPathsHangOffTheHomeFolder) {
  EXPECT_EQ(AppDataDir(), CleanSlashPath(HomeDir() + "/.brindlemo"));
  EXPECT_EQ(TorrentsDir(), AppDataDir() + "/torrents");
  EXPECT_EQ(LogFilePath(), AppDataDir() + "/brindlemo.log");
  EXPECT_EQ(DefaultDownloadDir(), CleanSlashPath(HomeDir() + "/Downloads"));
}

TEST(EnvironmentTest, SlashPathsAreJoinedAndCleaned) {
  struct Case {
    std::string a, b, want;
  };
  // Cleaning follows the join: `a//b/../c` and `d` give `a/c/d`. A `..` at the root is dropped, a
  // leading one in a relative path is kept, and backslashes are ordinary characters. An empty
  // first part adds no slash.
  const Case cases[] = {
      {"/home/u", ".brindlemo", "/home/u/.brindlemo"},
      {"/home/u/", ".brindlemo", "/home/u/.brindlemo"},
      {"/", ".brindlemo", "/.brindlemo"},
      {"a//b/../c", "d", "a/c/d"},
      {"/..", "x", "/x"},
      {"../a", "./b", "../a/b"},
      {"C:\\Users\\u", ".brindlemo", "C:\\Users\\u/.brindlemo"},
      {"", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(JoinSlashPath({c.a, c.b}), c.want);
  }
}

TEST(CallerPrettyfierTest, ShowsBaseNameAndLineOnly) {
  struct Case {
    std::string file;
    std::string want;
  };
  // Trailing slashes are stripped before the last element is taken, so `dir/sub/` gives `sub`. An
  // empty path becomes `.` and one made of slashes alone becomes `/`.
  const Case cases[] = {
      {"dir/sub/name.ext", "name.ext:12"},
      {"/abs/dir/name.ext", "name.ext:12"},
      {"dir/sub/", "sub:12"},
      {"name.ext", "name.ext:12"},
      {"", ".:12"},
      {"///", "/:12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CallerText t = CallerPrettyfier(CallFrame{"pkg.Func", c.file, 12});
    EXPECT_EQ(t.function, "");
    EXPECT_EQ(t.file, c.want);
  }
}

}  // namespace
}  // namespace brindlemo::utils
