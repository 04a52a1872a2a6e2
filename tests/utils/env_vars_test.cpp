/*
 * Checks how text becomes an integer or a boolean, how an environment variable falls back to its
 * default, and how an error is logged and ends the process. The parser tests pin exact error
 * texts, and the variable tests expect the same texts at the end of a warning line. Where log
 * lines are checked, a ScopedCaptureLogger has to exist before the call under test, because it
 * collects the lines and the exit code read afterwards. The death test runs without one, so there
 * a child process really ends.
 */
#include "utils/env_vars.h"

#include <gtest/gtest.h>

#include "utils/fail.h"
#include "log_capture.h"

namespace brindlemo::utils {
namespace {

using testing::ScopedCaptureLogger;
using testing::ScopedEnv;

TEST(ParseTest, IntegersFollowDecimalRules) {
  struct Case {
    std::string text;
    // An empty `want` marks a row that must fail; `error` is compared for those rows alone.
    std::optional<std::int64_t> want;
    std::string error;
  };
  // The out-of-range rows are well formed but do not fit: 9223372036854775808 is INT64_MAX plus
  // one, while INT64_MIN itself still parses. Base prefixes, underscores and spaces are syntax
  // errors instead.
  const Case cases[] = {
      {"42", 42, ""},
      {"-7", -7, ""},
      {"+3", 3, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"", std::nullopt, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", std::nullopt, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {" 1", std::nullopt, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1_000", std::nullopt, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", std::nullopt, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"9223372036854775808", std::nullopt, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-99999999999999999999", std::nullopt,
       R"(strconv.ParseInt: parsing "-99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseInt64(c.text);
    if (c.want) {
      // Stops the test before `*got` would read a result that holds an error.
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(ParseTest, BooleansAcceptTheUsualFormsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(ParseBool(t).ok());
    EXPECT_TRUE(*ParseBool(t));
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(ParseBool(f).ok());
    EXPECT_FALSE(*ParseBool(f));
  }
  // Letter case counts as a whole: `tRUE` fails although `TRUE`, `True` and `true` pass. Spaces
  // are not trimmed.
  for (const char* bad : {"yes", "", "tRUE", " true", "2"}) {
    SCOPED_TRACE(bad);
    auto got = ParseBool(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
  }
}

TEST(DefaultEnvTest, IntUsesDefaultForUnsetAndWarnsOnBadValues) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
    std::vector<std::string> lines;
  };
  // Unset and empty differ: nullopt gives 8 silently, while "" is a value that fails to parse and
  // gives 8 with a warning. The two spaces in `parse  as` surround that empty value.
  const Case cases[] = {
      {std::nullopt, 8, {}},
      {"12", 12, {}},
      {"", 8,
       {R"(warning: Could not parse  as int for variable BR_TEST_INT: strconv.ParseInt: parsing "": invalid syntax)"}},
      {"lots", 8,
       {R"(warning: Could not parse lots as int for variable BR_TEST_INT: strconv.ParseInt: parsing "lots": invalid syntax)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("BR_TEST_INT", c.value);
    ScopedCaptureLogger capture;
    EXPECT_EQ(DefaultEnvInt("BR_TEST_INT", 8), c.want);
    EXPECT_EQ(capture.Lines(), c.lines);
  }
}

TEST(DefaultEnvTest, BoolUsesDefaultForUnsetAndWarnsOnBadValues) {
  struct Case {
    std::optional<std::string> value;
    bool def;
    bool want;
    std::vector<std::string> lines;
  };
  // In the rows that parse, `def` is the opposite of `want`, so returning the default by mistake
  // would show.
  const Case cases[] = {
      {std::nullopt, true, true, {}},
      {"False", true, false, {}},
      {"1", false, true, {}},
      {"yes", false, false,
       {R"(warning: Could not parse BR_TEST_BOOL as bool: strconv.ParseBool: parsing "yes": invalid syntax)"}},
      {"", true, true,
       {R"(warning: Could not parse BR_TEST_BOOL as bool: strconv.ParseBool: parsing "": invalid syntax)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("BR_TEST_BOOL", c.value);
    ScopedCaptureLogger capture;
    EXPECT_EQ(DefaultEnvBool("BR_TEST_BOOL", c.def), c.want);
    EXPECT_EQ(capture.Lines(), c.lines);
  }
}

TEST(FailTest, NoErrorDoesNothing) {
  ScopedCaptureLogger capture;
  FailOnError(Status(), "Could not create app data dir");
  FailOnError(std::optional<Error>(), "Could not create app data dir");
  LogIfError(Status());
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_FALSE(capture.exit_code().has_value());
}

TEST(FailTest, FailOnErrorLogsFatalAndExitsThroughTheLoggerWithCodeOne) {
  ScopedCaptureLogger capture;
  // Control comes back here because the capture records the exit code instead of letting the
  // process end.
  FailOnError(Status(Wrap("mkdir /x", Error("permission denied"))), "Could not create app data dir");
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{"fatal: Could not create app data dir: mkdir /x: permission denied"});
  EXPECT_EQ(capture.exit_code(), 1);
}

TEST(FailTest, LogIfErrorLogsAtErrorAndCarriesOn) {
  ScopedCaptureLogger capture;
  LogIfError(Status(Error("disk full")));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"error: Error: disk full"});
  EXPECT_FALSE(capture.exit_code().has_value());
}

TEST(FailDeathTest, FailOnErrorWritesStackAndEndsProcessWithCodeOne) {
  // The threadsafe style starts the test binary afresh for the child instead of carrying on from a
  // bare fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FailOnError(Status(Error("boom")), "Failed to create torrent client"), ::testing::ExitedWithCode(1),
              "stack trace:");
  // EXPECT_EXIT matches one pattern against the child's stderr, so a second run checks the log
  // line.
  EXPECT_EXIT(FailOnError(Status(Error("boom")), "Failed to create torrent client"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Failed to create torrent client: boom\"");
}

}  // namespace
}  // namespace brindlemo::utils
