#include "utils/flush_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "utils/sync.h"

namespace brindlemo::utils {
namespace {

using namespace std::chrono_literals;

TEST(FlushWindowTest, FlushesEachFullWindowCountingFromWhenTheLastFlushBegan) {
  FlushWindow window(100);
  int flushes = 0;
  auto flush = [&] {
    ++flushes;
    return Ok();
  };
  ASSERT_TRUE(window.Wrote(60, flush).ok());
  EXPECT_EQ(flushes, 0);
  ASSERT_TRUE(window.Wrote(60, flush).ok());
  EXPECT_EQ(flushes, 1);
  ASSERT_TRUE(window.Wrote(99, flush).ok());
  EXPECT_EQ(flushes, 1) << "the 120 bytes flushed no longer count";
  ASSERT_TRUE(window.Wrote(1, flush).ok());
  EXPECT_EQ(flushes, 2);
  // A final flush runs whatever is left.
  ASSERT_TRUE(window.Flush(flush).ok());
  EXPECT_EQ(flushes, 3);
}

TEST(FlushWindowTest, AFailedFlushFailsEveryLaterOneWithoutFlushingAgain) {
  FlushWindow window(100);
  int flushes = 0;
  auto flush = [&]() -> Status {
    ++flushes;
    return Error::FromErrno("sync f", EIO);
  };
  Status first = window.Wrote(100, flush);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text(), "sync f: Input/output error");
  ASSERT_TRUE(window.Failure().has_value());
  // The system reports a lost write-back once: a later flush that
  // succeeded would hide it.
  auto fine = [&] {
    ++flushes;
    return Ok();
  };
  Status later = window.Flush(fine);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Text(), "sync f: Input/output error");
  EXPECT_FALSE(window.Wrote(100, fine).ok());
  EXPECT_FALSE(window.Add(100)) << "no flush is asked for after a failure";
  EXPECT_EQ(flushes, 1);
}

TEST(FlushWindowTest, WritersGoOnDuringAFlushAndWaitForItOnlyPastTwoWindows) {
  FlushWindow window(100);
  Notification flushing, release;
  std::atomic<int> flushes{0};
  auto slow = [&] {
    if (flushes++ == 0) {
      flushing.Fire();
      release.Wait();
    }
    return Ok();
  };
  auto first = std::async(std::launch::async, [&] { return window.Wrote(100, slow); });
  ASSERT_TRUE(flushing.WaitFor(10s));
  // 190 bytes unflushed: this writer goes on.
  ASSERT_TRUE(window.Wrote(90, slow).ok());
  // 210: this one waits for the running flush, then flushes what is left
  // (110 bytes) itself.
  auto behind = std::async(std::launch::async, [&] { return window.Wrote(20, slow); });
  EXPECT_EQ(behind.wait_for(100ms), std::future_status::timeout);
  release.Fire();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(behind.get().ok());
  EXPECT_EQ(flushes.load(), 2);
}

TEST(FlushWindowTest, AWriterThatCannotBlockHearsOnceThatAFlushIsDue) {
  FlushWindow window(100);
  int flushes = 0;
  auto flush = [&] {
    ++flushes;
    return Ok();
  };
  EXPECT_FALSE(window.Add(99));
  EXPECT_TRUE(window.Add(1));
  EXPECT_FALSE(window.Add(100)) << "one flush is already due";
  ASSERT_TRUE(window.FlushDue(flush).ok());
  EXPECT_EQ(flushes, 1);
  EXPECT_TRUE(window.Add(100));
  // A final flush covered it meanwhile: the due one has nothing left to do.
  ASSERT_TRUE(window.Flush(flush).ok());
  ASSERT_TRUE(window.FlushDue(flush).ok());
  EXPECT_EQ(flushes, 2);
}

}  // namespace
}  // namespace brindlemo::utils
