/*
 * Checks the terminal progress bar from its text pieces up to its behaviour over time. The first
 * tests compare formatted sizes, durations and whole rendered lines. The later ones run real bars
 * on a fake clock, with a writer that keeps its bytes in memory but carries a descriptor of
 * /dev/null, and so passes the terminal check. Since a background task redraws the bar, a test
 * waits until that task has armed its timer before it moves the clock. Several tests also send log
 * lines through progressAwareWriter to see when a drawn bar is erased.
 */
#include "utils/progress_bar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "log_capture.h"

namespace brindlemo::utils {
namespace {

using namespace std::chrono_literals;
using progress_detail::RenderLine;
using testing::ScopedEnv;

TEST(FormatBytesTest, BinaryUnitsUpToPebibytes) {
  struct Case {
    std::int64_t n;
    std::string want;
  };
  // The unit is chosen before rounding, so 1048575 bytes, one short of a MiB, print as 1024.0 KiB.
  // PiB is the largest unit, so 2^60 prints as 1024.0 PiB and INT64_MAX, nearly 2^63, as 8192.0.
  // Negative counts stay in plain bytes.
  const Case cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {5LL << 30, "5.0 GiB"},
      {3LL << 40, "3.0 TiB"},
      {1LL << 50, "1.0 PiB"},
      {1LL << 60, "1024.0 PiB"},
      {INT64_MAX, "8192.0 PiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatBytes(c.n), c.want);
  }
}

TEST(FormatDurationTest, RoundsToSecondsAndAddsHoursWhenNeeded) {
  struct Case {
    Duration d;
    std::string want;
  };
  // 59.4 s rounds down to 0:59, while 59.6 s carries into 1:00; a half rounds up and negative
  // durations show as zero. The largest duration ends in 16.85 s and must round to 17, so adding
  // half a second first would overflow.
  const Case cases[] = {
      {0s, "0:00"},
      {-5s, "0:00"},
      {59400ms, "0:59"},
      {59600ms, "1:00"},
      {500ms, "0:01"},
      {3599s, "59:59"},
      {3600s, "1:00:00"},
      {3661s, "1:01:01"},
      {Duration::max(), "2562047:47:17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.d), c.want);
  }
}

TEST(RenderLineTest, BarSpinnerSpeedAndTimeLeft) {
  struct Case {
    std::string name;
    std::int64_t done, total;
    Duration elapsed;
    std::uint64_t tick;
    std::string want;
  };
  // A total of zero or less selects the spinner, whose sign follows the tick modulo 4, so tick 4
  // starts again at the bar sign. The bar has 24 cells: 25% gives 6 filled ones and the arrow
  // head. 1 MiB in 2 s is 512 KiB/s, and the 3 MiB left then take 6 s. The row at exactly 1 s
  // shows no speed yet.
  const Case cases[] = {
      {"spinner first drawing", 5, 0, 5s, 1, "Hashing / 0:05"},
      {"spinner sequence", 0, 0, 0s, 2, "Hashing - 0:00"},
      {"spinner backslash", 0, 0, 0s, 3, "Hashing \\ 0:00"},
      {"spinner wraps", 0, 0, 0s, 4, "Hashing | 0:00"},
      {"negative total spins", 10, -1, 61s, 1, "Hashing / 1:01"},
      {"half, no speed before 1 s", 512, 1024, 1s, 1,
       "Hashing [============>           ]  50%  512 B / 1.0 KiB"},
      {"nothing done shows no speed", 0, 1024, 10s, 1,
       "Hashing [>                       ]   0%  0 B / 1.0 KiB"},
      {"done above total is full", 4096, 1024, 500ms, 1,
       "Hashing [========================] 100%  1.0 KiB / 1.0 KiB"},
      {"speed and time left", 1 << 20, 4 << 20, 2s, 1,
       "Hashing [======>                 ]  25%  1.0 MiB / 4.0 MiB  512.0 KiB/s  ETA 0:06"},
      {"done equals total", 1 << 20, 1 << 20, 2s, 1,
       "Hashing [========================] 100%  1.0 MiB / 1.0 MiB  512.0 KiB/s  ETA 0:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderLine("Hashing", c.done, c.total, c.elapsed, c.tick), c.want);
  }
}

TEST(RenderLineTest, TinySpeedClampsTimeLeftInsteadOfOverflowing) {
  // One byte in 200 years leaves a remaining time far beyond what Duration can hold. The expected
  // text is about two seconds below the largest duration, which the table above prints as
  // 2562047:47:17.
  const std::string line = RenderLine("Encrypting", 1, INT64_MAX, std::chrono::hours(24 * 365 * 200), 1);
  EXPECT_NE(line.find("0 B/s  ETA 2562047:47:15"), std::string::npos) << line;
}

class ProgressBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devnull_, 0);
    // The descriptor serves the character-device check, while the text itself is read back from
    // memory.
    term_ = std::make_shared<StringWriter>(devnull_);
  }
  void TearDown() override { ::close(devnull_); }

  // Moves the fake clock onto the redraw timer and waits until the redraw
  // task has drawn (or not) and armed its next timer.
  void Redraw(Duration step) {
    clock_.Advance(step);
    // Drawing happens in the redraw task, so reading the writer without this wait could come too
    // early.
    ASSERT_TRUE(clock_.AwaitTimers(1));
  }

  ScopedEnv progress_{"BRINDLEMO_PROGRESS", std::nullopt};
  int devnull_ = -1;
  std::shared_ptr<StringWriter> term_;
  FakeClock clock_;
};

TEST_F(ProgressBarTest, QuietForThe1stThreeHundredMillisecondsThenRateLimited) {
  auto bar = NewProgressBarFor(term_, "Preparing share", clock_);
  ASSERT_TRUE(bar->Enabled());
  // Moving the clock before the first timer is armed would shift all the times below.
  ASSERT_TRUE(clock_.AwaitTimers(1));

  bar->Phase("Scanning files");  // forced, but within the first 300 ms
  bar->Update(0, 0);
  Redraw(200ms);  // the redraw task's first turn is still too early
  EXPECT_EQ(term_->Take(), "");

  clock_.Advance(100ms);  // t = 300 ms, no timer due
  bar->Update(10, 100);
  // 10% of 24 cells is 2.4, which leaves two filled cells before the arrow head.
  EXPECT_EQ(term_->Take(), "\rScanning files [==>                     ]  10%  10 B / 100 B\033[K");

  clock_.Advance(50ms);  // t = 350 ms
  bar->Update(20, 100);  // less than 100 ms after the last drawing
  EXPECT_EQ(term_->Take(), "");
  bar->Phase("Hashing");  // forced: draws at once
  // A new phase forgets the old counts, so the spinner is back until the next Update. This is the
  // second drawing, hence the sign for tick 2.
  EXPECT_EQ(term_->Take(), "\rHashing - 0:00\033[K");

  Redraw(50ms);  // t = 400 ms: the timer's turn, 50 ms after the last drawing
  EXPECT_EQ(term_->Take(), "");
  Redraw(200ms);  // t = 600 ms
  // The spinner moves on by one sign, so the skipped turn at 400 ms did not count as a drawing.
  EXPECT_EQ(term_->Take(), "\rHashing \\ 0:00\033[K");

  bar->Finish();
  EXPECT_EQ(term_->Take(), "\r\033[K");
  // After the first Finish, further calls must neither write nor arm a timer.
  bar->Finish();
  bar->Update(1, 2);
  bar->Phase("Done");
  clock_.Advance(1s);
  EXPECT_EQ(term_->Take(), "");
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(ProgressBarTest, FinishBeforeAnyDrawingWritesNothing) {
  auto bar = NewProgressBarFor(term_, "Preparing share", clock_);
  bar->Phase("Registering share");
  bar->Finish();
  // Since no bar reached the screen, not even the erase sequence may be written.
  EXPECT_EQ(term_->Contents(), "");
}

TEST_F(ProgressBarTest, LogLineErasesTheDrawnBarWhichComesBackAtTheNextRedraw) {
  auto bar = NewProgressBarFor(term_, "Hashing", clock_);
  ASSERT_TRUE(clock_.AwaitTimers(1));
  Redraw(200ms);          // too early to draw
  clock_.Advance(100ms);  // t = 300 ms, no timer due
  bar->Update(1, 4);
  ASSERT_NE(term_->Take(), "");

  // Wraps the same writer the bar draws on. The first log line erases the bar; the second finds
  // nothing on screen and is written as it is.
  progressAwareWriter console(term_);
  ASSERT_TRUE(console.Write("log line\n").ok());
  ASSERT_TRUE(console.Write("second\n").ok());
  EXPECT_EQ(term_->Take(), "\r\033[Klog line\nsecond\n");

  Redraw(100ms);  // t = 400 ms
  EXPECT_EQ(term_->Take(), "\rHashing [======>                 ]  25%  1 B / 4 B\033[K");
}

TEST_F(ProgressBarTest, OnlyTheActiveBarIsErasedByLogLines) {
  // A writer of its own tells the first bar's output apart from the second's. Creating the second
  // bar makes it the active one.
  auto other = std::make_shared<StringWriter>(devnull_);
  auto first = NewProgressBarFor(other, "First", clock_);
  auto second = NewProgressBarFor(term_, "Second", clock_);
  // Both bars run on the same clock, so two timers have to be armed before it moves.
  ASSERT_TRUE(clock_.AwaitTimers(2));
  clock_.Advance(200ms);
  ASSERT_TRUE(clock_.AwaitTimers(2));
  clock_.Advance(100ms);  // t = 300 ms
  first->Update(1, 2);
  ASSERT_NE(other->Take(), "");

  progressAwareWriter console(term_);
  ASSERT_TRUE(console.Write("line\n").ok());
  EXPECT_EQ(other->Take(), "");        // the first bar is no longer active
  EXPECT_EQ(term_->Take(), "line\n");  // the active bar was not drawn yet

  second->Finish();
  // The second bar's timer is gone by now, so the one timer Redraw waits for belongs to the first
  // bar.
  Redraw(100ms);  // t = 400 ms: the first bar keeps drawing until finished
  ASSERT_NE(other->Take(), "");
  ASSERT_TRUE(console.Write("after\n").ok());
  EXPECT_EQ(other->Take(), "");  // finishing the active bar left none active
  EXPECT_EQ(term_->Take(), "after\n");
  first->Finish();
}

TEST_F(ProgressBarTest, DisabledBarNeverDrawsOrRedraws) {
  struct Case {
    std::string name;
    int fd;
    std::optional<std::string> env;
  };
  // A writer without a descriptor disables the bar by itself; the other two rows have a suitable
  // device and are switched off by the variable.
  const Case cases[] = {
      {"not a file", -1, std::nullopt},
      {"switched off", devnull_, "false"},
      {"switched off with 0", devnull_, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("BRINDLEMO_PROGRESS", c.env);
    auto w = std::make_shared<StringWriter>(c.fd);
    auto bar = NewProgressBarFor(w, "Preparing share", clock_);
    EXPECT_FALSE(bar->Enabled());
    // A disabled bar must not arm a timer, and the steps below must leave nothing but the log
    // line.
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    clock_.Advance(1s);
    bar->Phase("Hashing");
    bar->Update(1, 2);
    bar->Finish();
    progressAwareWriter console(w);
    ASSERT_TRUE(console.Write("line\n").ok());
    EXPECT_EQ(w->Contents(), "line\n");
  }
}

TEST_F(ProgressBarTest, ProgressIsPossibleOnlyOnCharacterDevices) {
  const auto path = std::filesystem::temp_directory_path() / ("progress-" + std::to_string(getpid()));
  int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // Closing the duplicate leaves a number that refers to no open file. Opening anything before the
  // check below could hand out the same number again.
  int closed = ::dup(file);
  ::close(closed);

  // /dev/null is a character device and passes. A regular file, a pipe, a closed descriptor and -1
  // do not.
  EXPECT_TRUE(progressPossible(StringWriter(devnull_)));
  EXPECT_FALSE(progressPossible(StringWriter(file)));
  EXPECT_FALSE(progressPossible(StringWriter(pipefd[1])));
  EXPECT_FALSE(progressPossible(StringWriter(closed)));
  EXPECT_FALSE(progressPossible(StringWriter(-1)));
  {
    // Catches the warning, so that exactly one message can be counted, and restores the package
    // logger at the end of the block.
    testing::ScopedCaptureLogger capture;
    ScopedEnv env("BRINDLEMO_PROGRESS", "maybe");  // unparsable: warning, default on
    EXPECT_TRUE(progressPossible(StringWriter(devnull_)));
    EXPECT_EQ(capture.Lines().size(), 1u);
  }

  ::close(file);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  std::filesystem::remove(path);
}

TEST_F(ProgressBarTest, DestroyingAnUnfinishedBarStopsItsTask) {
  {
    auto bar = NewProgressBarFor(term_, "Hashing", clock_);
    // Makes sure the task is already waiting on its timer when the bar is destroyed at the end of
    // this block.
    ASSERT_TRUE(clock_.AwaitTimers(1));
  }
  // The destructor has to wake the waiting task and end it, which also removes its timer.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  progressAwareWriter console(term_);
  // Writing after the bar is gone must pass the text through unchanged, without going by the
  // destroyed bar.
  ASSERT_TRUE(console.Write("x").ok());
  EXPECT_EQ(term_->Contents(), "x");
}

}  // namespace
}  // namespace brindlemo::utils
