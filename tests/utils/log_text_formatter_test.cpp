/*
 * Checks the exact bytes TextFormatter produces for a log record, in its plain key=value form and
 * in its coloured console form, and the time layouts behind them. Records are built by hand with a
 * fixed time, and tests that print a time also pin the local zone, so whole lines can be compared.
 * Caller file and line are taken from the record itself, because they change whenever this source
 * is edited.
 */
#include "utils/log_text_formatter.h"

#include <gtest/gtest.h>
#include <time.h>

#include "utils/log.h"
#include "utils/logging_setup.h"
#include "log_capture.h"

namespace brindlemo::utils {
namespace {

using testing::ScopedEnv;

// Pins the local zone for the scope (POSIX zone strings need no zone files).
class ScopedZone {
 public:
  // env_ is initialised before the constructor body runs, so tzset() already sees the new TZ
  // value.
  explicit ScopedZone(const char* tz) : env_("TZ", tz) { tzset(); }
  ~ScopedZone() { tzset(); }

 private:
  ScopedEnv env_;
};

// 2024-01-02T03:04:05.000123 UTC.
SystemTime FixedTime() {
  return std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::hours(3) + std::chrono::minutes(4) +
         std::chrono::seconds(5) + std::chrono::microseconds(123);
}

// source_location::current() is evaluated here, so the caller of each record is MakeRecord and not
// the test that asked for it.
Record MakeRecord(Level level, std::string message, std::vector<Field> fields) {
  return Record{level, FixedTime(), std::move(message), std::move(fields), std::source_location::current()};
}

TEST(LogTimeTest, LayoutsCarryTheZoneOffset) {
  struct Case {
    const char* tz;
    TimeLayout layout;
    std::string want;
  };
  // POSIX zone strings count westwards: "XYZ-7" is seven hours ahead of UTC, so 03:04:05 becomes
  // 10:04:05+07:00. "ABC+3:30" is behind UTC and falls back to 23:34:05 on the day before. For a
  // zero offset kSeconds writes Z where kMicros writes +00:00.
  const Case cases[] = {
      {"UTC0", TimeLayout::kMicros, "2024-01-02T03:04:05.000123+00:00"},
      {"XYZ-7", TimeLayout::kMicros, "2024-01-02T10:04:05.000123+07:00"},
      {"ABC+3:30", TimeLayout::kMicros, "2024-01-01T23:34:05.000123-03:30"},
      {"UTC0", TimeLayout::kSeconds, "2024-01-02T03:04:05Z"},
      {"XYZ-7", TimeLayout::kSeconds, "2024-01-02T10:04:05+07:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedZone zone(c.tz);
    EXPECT_EQ(FormatLogTime(FixedTime(), c.layout), c.want);
  }
}

TEST(TextFormatterTest, PlainLinesAreSortedKeyValuePairsQuotedWhenNeeded) {
  ScopedZone zone("UTC0");
  TextFormatterOptions o;
  o.time_layout = TimeLayout::kMicros;
  TextFormatter f(o);
  // The fields are given out of order and must come out sorted by key. The field "msg" clashes
  // with the message's own key and moves to "fields.msg". A space forces quotes, the punctuation
  // in the path does not, and an empty value leaves nothing after the equals sign.
  Record r = MakeRecord(Level::Warn, "could not save share",
                        {{"share", "abc-123"}, {"error", "disk full: no space"}, {"empty", ""}, {"msg", "clash"},
                         {"path", "/a/b.c@d^e+f"}});
  EXPECT_EQ(f.Format(r),
            "time=\"2024-01-02T03:04:05.000123+00:00\" level=warning msg=\"could not save share\" empty= "
            "error=\"disk full: no space\" fields.msg=clash path=/a/b.c@d^e+f share=abc-123\n");
}

TEST(TextFormatterTest, QuotingEscapesLikeGo) {
  TextFormatterOptions o;
  o.disable_timestamp = true;
  TextFormatter f(o);
  // The newline must be escaped so that a record stays on one line; the byte 0xff is not valid
  // UTF-8 and appears as a hex escape.
  EXPECT_EQ(f.Format(MakeRecord(Level::Info, "two\nlines \"q\" \xff", {})),
            "level=info msg=\"two\\nlines \\\"q\\\" \\xff\"\n");
  // An empty message drops the msg key altogether. The accented letter causes quoting but is
  // itself kept as it is.
  EXPECT_EQ(f.Format(MakeRecord(Level::Debug, "", {{"k", "héllo"}})), "level=debug k=\"héllo\"\n");
}

TEST(TextFormatterTest, PlainLinesShowTheFullCallerWhenReported) {
  TextFormatterOptions o;
  o.disable_timestamp = true;
  TextFormatter f(o);
  // This field has the same key as the caller's file, so it is expected as "fields.file".
  Record r = MakeRecord(Level::Info, "hi", {{"file", "x"}});
  r.has_caller = true;
  const std::string want_file = fmt::format("file=\"{}:{}\"", r.caller.file_name(), r.caller.line());
  const std::string line = f.Format(r);
  EXPECT_NE(line.find(want_file), std::string::npos) << line;
  EXPECT_NE(line.find("func="), std::string::npos) << line;
  EXPECT_NE(line.find("MakeRecord"), std::string::npos) << line;
  EXPECT_NE(line.find(" fields.file=x\n"), std::string::npos) << line;
}

TEST(TextFormatterTest, ColouredConsoleLinesWriteLevelNamesInFull) {
  TextFormatterOptions o;
  o.force_colors = true;
  o.disable_level_truncation = true;
  o.disable_timestamp = true;
  TextFormatter f(o);
  struct Case {
    Level level;
    std::string head;
  };
  const Case cases[] = {
      {Level::Panic, "\x1b[31mPANIC\x1b[0m"}, {Level::Fatal, "\x1b[31mFATAL\x1b[0m"},
      {Level::Error, "\x1b[31mERROR\x1b[0m"}, {Level::Warn, "\x1b[33mWARNING\x1b[0m"},
      {Level::Info, "\x1b[36mINFO\x1b[0m"},   {Level::Debug, "\x1b[37mDEBUG\x1b[0m"},
      {Level::Trace, "\x1b[37mTRACE\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(LevelName(c.level)));
    const std::string msg = "Manager started on port 8042";
    // The message's trailing newline is dropped and its 28 characters are padded with 16 spaces to
    // 44 columns. substr(2, 2) cuts the colour number out of the head, such as 31 from the red
    // one, because field keys take the colour of the level.
    EXPECT_EQ(f.Format(MakeRecord(c.level, msg + "\n", {{"share", "a b"}})),
              c.head + " " + msg + std::string(44 - msg.size(), ' ') + "  \x1b[" + c.head.substr(2, 2) +
                  "mshare\x1b[0m=\"a b\"\n");
  }
}

TEST(TextFormatterTest, VerboseConsoleLinesCarryTimeAndShortCaller) {
  ScopedZone zone("UTC0");
  TextFormatterOptions o;
  o.force_colors = true;
  o.disable_level_truncation = true;
  o.full_timestamp = true;
  o.time_layout = TimeLayout::kMicros;
  o.caller_prettyfier = CallerPrettyfier;
  TextFormatter f(o);
  Record r = MakeRecord(Level::Debug, "hello", {});
  r.has_caller = true;
  // The 5 characters of "hello" plus 39 spaces make the 44 columns, and one more space ends the
  // line even without fields. The file name appears without its directory.
  EXPECT_EQ(f.Format(r), fmt::format("\x1b[37mDEBUG\x1b[0m[2024-01-02T03:04:05.000123+00:00]"
                                     "log_text_formatter_test.cpp:{} hello{} \n",
                                     r.caller.line(), std::string(39, ' ')));
}

}  // namespace
}  // namespace brindlemo::utils
