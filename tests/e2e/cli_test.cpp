// The command line as a user meets it: the real binary, each case in a fresh
// HOME, checked for exit code and what lands on which stream.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/test_process.h"

namespace brindlemo::testing {
namespace {


// One row of the table below, filled by position. The has and lacks lists hold substrings, and an
// empty list checks nothing; that is why a row that demands a silent stdout has to set out_empty
// instead of leaving out_has empty.
struct CliCase {
  const char* name;
  std::vector<std::string> args;  // after the program path
  int code;
  std::vector<std::string> out_has;
  std::vector<std::string> err_has;
  std::vector<std::string> err_lacks;
  bool out_empty = false;
};

// Test names and failure messages show the row's name, not its bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CliTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTest, ExitCodeAndStreams) {
  const CliCase& c = GetParam();
  // Some rows start a manager; keep its ports away from other tests.
  EnterPrivateNetwork();
  // A new folder for each row, so no database, log or setting from another row can change the
  // outcome.
  TempDir home;
  std::vector<std::string> args{kBinary};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = RunBinary(args, home.path());
  // Attaches both streams to any failure below, since a wrong exit code alone would not tell why
  // the row failed.
  SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
  EXPECT_EQ(r.code, c.code);
  // Each search starts at the beginning of the text, so the order of the expected pieces is not
  // checked.
  for (const auto& s : c.out_has) EXPECT_NE(r.out.find(s), std::string::npos) << "stdout lacks " << s;
  for (const auto& s : c.err_has) EXPECT_NE(r.err.find(s), std::string::npos) << "stderr lacks " << s;
  for (const auto& s : c.err_lacks) EXPECT_EQ(r.err.find(s), std::string::npos) << "stderr has " << s;
  if (c.out_empty) {
    EXPECT_EQ(r.out, "");
  }
  // A key fragment given on the command line is never echoed.
  EXPECT_EQ((r.out + r.err).find("SECRETKEYFRAGMENT"), std::string::npos);
}

// Both help texts are matched byte for byte, line breaks included, so a change to the wording in
// the binary has to be repeated here.
const std::string kDefaultHelp =
    "Share a file or download from an urls.\nUsage: brindlemo <file|url> [arguments]\n";
const std::string kShutdownHelp = "Use this command to kill the brindlemo process.\nUsage: brindlemo shutdown\n";

// Help that was asked for exits 0 and flag errors exit 2, yet both are expected on stderr with
// stdout empty. The word shutdown counts as a command only in first place: after -v it is taken as
// a path, so the last row expects code 7. Row names become part of the test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, CliTest,
    ::testing::Values(
        CliCase{"version", {"version"}, 0, {"4.5.0\n"}, {}, {"level="}},
        CliCase{"version_help",
                {"version", "--help"},
                0,
                {},
                {"Shows the version of the client executable.\nUsage: brindlemo version\n", "-h, --help"},
                {"--port"},
                true},
        CliCase{"version_rejects_port", {"version", "--port", "3"}, 2, {}, {"Usage of version:", "unknown flag: --port"}, {}, true},
        CliCase{"default_help",
                {"-h"},
                0,
                {},
                {kDefaultHelp, "-c, --cloud-upload-token string", "--no-encryption", "--port int",
                 "(default -1)", "-v, --verbose", "Token to use for cloud uploads."},
                {"--environment", "--shutdown"},
                true},
        CliCase{"shutdown_help", {"shutdown", "-h"}, 0, {}, {kShutdownHelp, "--port int"}, {"cloud-upload-token"}, true},
        CliCase{"hidden_shutdown_help_is_shutdown_help", {"--shutdown", "-h"}, 0, {}, {kShutdownHelp}, {"Share a file"}, true},
        CliCase{"hidden_shutdown_rejects_token",
                {"--shutdown", "-c", "tok"},
                2,
                {},
                {"Usage of kill-manager:", "unknown shorthand flag: 'c' in -c"},
                {},
                true},
        CliCase{"hidden_shutdown_with_value_is_not_removed", {"--shutdown=true"}, 2, {}, {"Usage of kill-manager:", "unknown flag: --shutdown"}, {}, true},
        CliCase{"default_unknown_flag", {"-e", "local", "--bogus"}, 2, {}, {"Usage of " + kBinary + ":", "unknown flag: --bogus"}, {}, true},
        CliCase{"port_needs_number", {"--port", "abc"}, 2, {}, {"invalid argument \"abc\" for \"--port\" flag"}, {}, true},
        CliCase{"shutdown_without_manager", {"shutdown", "-e", "local"}, 15, {}, {"No manager running"}, {}},
        CliCase{"hidden_shutdown_without_manager", {"-e", "local", "--shutdown"}, 15, {}, {"No manager running"}, {}},
        CliCase{"missing_path_after_manager_start",
                {"-e", "local", "/nonexistent/file"},
                7,
                {"File not found:  /nonexistent/file\n", "Torrent client will listen on port 0"},
                {},
                {}},
        // The local environment's service is not running, so neither an
        // in-process share nor an in-process download can start.
        CliCase{"in_process_share_fails", {"-e", "local", kBinary}, 8, {"Could not share file:  "}, {}, {}},
        CliCase{"in_process_download_fails",
                {"-e", "local", "http://127.0.0.1:8000/abc#SECRETKEYFRAGMENT"},
                1,
                {},
                {"Could not start share from url: http://127.0.0.1:8000/abc"},
                {"SECRETKEYFRAGMENT"}},
        CliCase{"command_word_after_flag_is_a_path",
                {"-v", "shutdown", "-e", "local"},
                7,
                {"File not found:  shutdown\n"},
                {},
                {"No manager running"}}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

// The steps share one home and their order matters: the two runs that must leave no trace come
// first, because the folder made afterwards would hide whether they had created it.
TEST(CliLogFileTest, VersionWritesNoLogFileAndShutdownDoes) {
  TempDir home;
  ASSERT_EQ(RunBinary({kBinary, "version"}, home.path()).code, 0);
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.brindlemo"));
  ASSERT_EQ(RunBinary({kBinary, "-h"}, home.path()).code, 0);
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.brindlemo"));
  // With the folder already present, the last check is about the log file alone and not about
  // which command creates the folder.
  std::filesystem::create_directories(home.path() + "/.brindlemo");
  // The shutdown command looks for a manager on loopback. In a private network no manager of
  // another test can answer, which keeps the expected code at 15.
  EnterPrivateNetwork();
  ASSERT_EQ(RunBinary({kBinary, "shutdown", "-e", "local"}, home.path()).code, 15);
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/.brindlemo/brindlemo.log"));
}

}  // namespace
}  // namespace brindlemo::testing
