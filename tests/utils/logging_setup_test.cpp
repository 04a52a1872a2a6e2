/*
 * Builds client loggers from options and environment variables and checks where each record ends
 * up: standard output, standard error or the log file. In-memory writers stand in for the two
 * console streams, while the log file is a real one in a temporary directory. Environment
 * variables are set before a logger is built, and most file checks wait until the logger is
 * destroyed. Further tests cover replacing the package logger, rotation, sharing the console with
 * a progress bar, and repeated initialisation.
 */
#include "utils/logging_setup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "utils/progress_bar.h"
#include "utils/text.h"
#include "log_capture.h"

namespace brindlemo::utils {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// A file that cannot be opened gives an empty string, so checks that a line did not reach the file
// also work when no file was made.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ApplyEnvLogLevelTest, CiLowersToInfoAndLogLevelWins) {
  struct Case {
    std::optional<std::string> ci, log_level;
    Level want;
  };
  // CI counts only when it is exactly "true"; "TRUE" and "1" change nothing. Names in LOG_LEVEL
  // match in any case and win over CI. An unknown or empty name is ignored, which leaves the level
  // to CI: Info in the row with "true" and "verbose", otherwise Debug.
  const Case cases[] = {
      {std::nullopt, std::nullopt, Level::Debug},
      {"TRUE", std::nullopt, Level::Debug},
      {"1", std::nullopt, Level::Debug},
      {"true", std::nullopt, Level::Info},
      {"true", "trace", Level::Trace},
      {std::nullopt, "WARN", Level::Warn},
      {std::nullopt, "Warning", Level::Warn},
      {std::nullopt, "panic", Level::Panic},
      {std::nullopt, "verbose", Level::Debug},
      {"true", "verbose", Level::Info},
      {std::nullopt, "", Level::Debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("CI=" + c.ci.value_or("<unset>") + " LOG_LEVEL=" + c.log_level.value_or("<unset>"));
    // Both variables are set or unset in every turn, so values from the surrounding environment
    // cannot change the result.
    ScopedEnv ci("CI", c.ci);
    ScopedEnv level("LOG_LEVEL", c.log_level);
    Logger logger(Level::Debug);
    applyEnvLogLevel(logger);
    EXPECT_EQ(logger.GetLevel(), c.want);
  }
}

// Gives each test its own log path and two in-memory consoles. The writers are shared with the
// logger, so their contents can still be read after the logger is gone.
class LoggingSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. The directory is removed but not
    // created, which leaves creating it to the logger.
    dir_ = fs::temp_directory_path() /
           ("logsetup-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    log_file_ = dir_ / "brindlemo.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Logger> Build(bool verbose) {
    ClientLoggingOptions o;
    o.verbose = verbose;
    o.log_file_path = log_file_.string();
    o.stdout_writer = out_;
    o.stderr_writer = err_;
    return NewClientLogger(o);
  }

  // The level rules read these; each test starts from neither being set.
  ScopedEnv ci_{"CI", std::nullopt};
  ScopedEnv log_level_{"LOG_LEVEL", std::nullopt};
  fs::path dir_, log_file_;
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
};

TEST_F(LoggingSetupTest, EachLevelReachesItsOutputs) {
  struct Case {
    bool verbose;
    std::optional<std::string> log_level;
    Level level;
    bool to_stdout, to_stderr, to_file;
  };
  // Without verbose, errors and warnings go to stderr, info goes to stdout, and debug reaches the
  // file alone. Verbose adds debug to stdout. Trace needs both verbose and LOG_LEVEL=trace to
  // show, and then just on stdout, not in the file. LOG_LEVEL=info hides debug even when verbose
  // is on.
  const Case cases[] = {
      {false, std::nullopt, Level::Error, false, true, true},
      {false, std::nullopt, Level::Warn, false, true, true},
      {false, std::nullopt, Level::Info, true, false, true},
      {false, std::nullopt, Level::Debug, false, false, true},
      {false, "trace", Level::Trace, false, false, false},
      {true, std::nullopt, Level::Debug, true, false, true},
      {true, std::nullopt, Level::Trace, false, false, false},
      {true, "trace", Level::Trace, true, false, false},
      {true, "info", Level::Debug, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("verbose={} LOG_LEVEL={} level={}", c.verbose, c.log_level.value_or("<unset>"),
                             LevelName(c.level)));
    // Hides the fixture's unset LOG_LEVEL for this turn; at its end the variable is unset again.
    ScopedEnv level("LOG_LEVEL", c.log_level);
    // File and writers are emptied first, or a marker line from an earlier row would be found
    // again.
    fs::remove_all(dir_);
    out_->Take();
    err_->Take();
    {
      // The logger goes away at the end of this block, before the file is read.
      auto logger = Build(c.verbose);
      Entry(logger).Log(c.level, "marker line");
    }
    EXPECT_EQ(out_->Contents().find("marker line") != std::string::npos, c.to_stdout) << out_->Contents();
    EXPECT_EQ(err_->Contents().find("marker line") != std::string::npos, c.to_stderr) << err_->Contents();
    EXPECT_EQ(ReadFile(log_file_).find("marker line") != std::string::npos, c.to_file);
  }
}

TEST_F(LoggingSetupTest, ConsoleAndFileLineFormats) {
  {
    auto logger = Build(false);
    // The fields are added as share, then error, and both outputs must show them sorted, error
    // first.
    Entry(logger).WithField("share", "abc").WithField("error", "no route").Infof("Manager started on port {}", 8042);
  }
  const std::string msg = "Manager started on port 8042";
  EXPECT_EQ(out_->Contents(), "\x1b[36mINFO\x1b[0m " + msg + std::string(44 - msg.size(), ' ') +
                                  "  \x1b[36merror\x1b[0m=\"no route\" \x1b[36mshare\x1b[0m=abc\n");
  EXPECT_EQ(err_->Contents(), "");
  // The real clock and zone apply here, so the pattern accepts any date and offset. The whole file
  // has to match, which also proves that a single line was written, without the padding or colours
  // of the console.
  const std::regex file_line(
      R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d" level=info msg="Manager started on port 8042" )"
      R"(error="no route" share=abc\n)");
  EXPECT_TRUE(std::regex_match(ReadFile(log_file_), file_line)) << ReadFile(log_file_);
}

TEST_F(LoggingSetupTest, VerboseLinesCarryTimeAndCaller) {
  int line;
  {
    auto logger = Build(true);
    // __LINE__ + 1 has to name the line of the Debug call, so that call must stay directly below.
    line = __LINE__ + 1;
    Entry(logger).Debug("details");
  }
  // Doubled braces reach the regular expression as single ones. The 7 characters of "details" need
  // 37 spaces to fill 44 columns, and the closing space makes 38.
  const std::regex console(
      fmt::format(R"(\x1b\[37mDEBUG\x1b\[0m\[\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{{6}}[+-]\d\d:\d\d\])"
                  R"(logging_setup_test\.cpp:{} details {{38}}\n)",
                  line));
  EXPECT_TRUE(std::regex_match(out_->Contents(), console)) << Quote(out_->Contents());
  const std::string file = ReadFile(log_file_);
  EXPECT_NE(file.find(fmt::format("file=\"{}:{}\"", __FILE__, line)), std::string::npos) << file;
  EXPECT_NE(file.find(" func="), std::string::npos) << file;
}

TEST_F(LoggingSetupTest, EntriesStayBoundToTheLoggerTheyCameFrom) {
  // Its destructor puts back the package logger that was there before, so the SetStandardLogger
  // call below does not leak into later tests.
  testing::ScopedCaptureLogger first(Level::Info);  // like the initial logger
  // This entry holds on to the capturing logger. Replacing the package logger later must not
  // redirect it, or the check on out_ below would find its line.
  Entry early = Log().WithField("logger", "app");
  auto second = Build(false);
  SetStandardLogger(second);
  early.Info("from early entry");
  Log().Info("from new logger");
  early.Debug("early debug is below info");
  EXPECT_EQ(first.Lines(), std::vector<std::string>{"info: from early entry"});
  EXPECT_EQ(out_->Contents().find("from early entry"), std::string::npos);
  EXPECT_NE(out_->Contents().find("from new logger"), std::string::npos);
}

TEST_F(LoggingSetupTest, SmallMaximumRotatesTheLogFileWithCompression) {
  // Declared outside the block because the logger gets a pointer to it and must be destroyed
  // first.
  FakeClock clock;
  ClientLoggingOptions o;
  o.log_file_path = log_file_.string();
  o.stdout_writer = out_;
  o.stderr_writer = err_;
  // A debug line is a little over 90 bytes here, so two fit into 200 bytes and five cannot; at
  // least one rotation has to happen.
  o.log_file_max_bytes = 200;
  o.clock = &clock;
  {
    auto logger = NewClientLogger(o);
    for (int i = 0; i < 5; ++i) Entry(logger).Debugf("line number {} of the rotation test", i);
  }  // destroying the logger finishes compression
  // The backup's name carries the time of the fake clock, which is never advanced in this test.
  EXPECT_TRUE(fs::exists(dir_ / "brindlemo-2024-01-02T03-00-00.000.log.gz"));
  EXPECT_NE(ReadFile(log_file_).find("line number 4"), std::string::npos);
}

TEST_F(LoggingSetupTest, ConsoleLinesEraseTheActiveProgressBarFirst) {
  // A character device passes the terminal check; the bar's bytes go to the
  // same writer as the console so their order is visible.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  auto term = std::make_shared<StringWriter>(devnull);
  ScopedEnv progress("BRINDLEMO_PROGRESS", std::nullopt);
  FakeClock clock;
  {
    auto bar = NewProgressBarFor(term, "Hashing", clock);
    ASSERT_TRUE(bar->Enabled());
    // A bar draws nothing during its first 300 ms, so without this step there would be nothing to
    // erase.
    clock.Advance(std::chrono::milliseconds(300));
    bar->Update(1, 2);
    ASSERT_NE(term->Contents(), "");
    ClientLoggingOptions o;
    o.stdout_writer = term;
    o.stderr_writer = term;
    auto logger = NewClientLogger(o);
    // Empties the writer, so that `got` holds just what the two log calls write.
    const std::string drawn = term->Take();
    Entry(logger).Info("hello");
    Entry(logger).Info("again");
    const std::string got = term->Take();
    // The erase sequence must be the very first thing written. Searching again from position 1
    // shows that the second log line, which finds no bar on screen, does not repeat it.
    EXPECT_EQ(got.rfind("\r\033[K\x1b[36mINFO", 0), 0u) << got;
    EXPECT_EQ(got.find("\r\033[K", 1), std::string::npos) << "only a drawn bar is erased: " << got;
    bar->Finish();
  }
  ::close(devnull);
}

TEST(InitClientLoggingDeathTest, SecondCallChangesNothing) {
  // In this style the child process runs the test binary afresh instead of going on from a fork,
  // which matters when threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = fs::temp_directory_path() / ("initlog-" + std::to_string(getpid()));
  fs::remove_all(dir);
  // Initialisation changes state of the whole process, so it runs in a child. The child reads
  // a.log while its logger is still alive, so the debug line must be in the file as soon as Debug
  // returns. Exit code 3 means that the line was missing or that the second call created b.log.
  EXPECT_EXIT(
      {
        unsetenv("CI");
        unsetenv("LOG_LEVEL");
        InitClientLogging(false, (dir / "a.log").string());
        InitClientLogging(true, (dir / "b.log").string());
        Log().Debug("only in the first file");
        const bool ok = ReadFile(dir / "a.log").find("only in the first file") != std::string::npos &&
                        !fs::exists(dir / "b.log");
        std::_Exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindlemo::utils
