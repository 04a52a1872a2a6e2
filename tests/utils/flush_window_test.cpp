#include "utils/flush_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "utils/sync.h"

namespace brindlemo::utils {
namespace {

using namespace std::chrono_literals;

// A flush that records the thread it ran on and can be held until released.
struct Flusher {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  Notification started, release;
  bool hold = false;
  Status result = Ok();

  FlushWindow::FlushFn Fn() {
    return [this]() -> Status {
      {
        std::lock_guard lock(mu);
        threads.push_back(std::this_thread::get_id());
      }
      started.Fire();
      if (hold) release.Wait();
      return result;
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return threads.size();
  }
  // Waits until `n` flushes ran.
  bool WaitCount(size_t n) {
    return brindlemo::testing::Eventually([&] { return Count() >= n; });
  }
};

TEST(FlushWindowTest, EachFullWindowIsFlushedOnTheFlusherCountingFromWhenTheLastFlushBegan) {
  Flusher f;
  FlushWindow window(f.Fn(), 100);
  ASSERT_TRUE(window.Wrote(60).ok());
  ASSERT_TRUE(window.Wrote(60).ok());
  ASSERT_TRUE(f.WaitCount(1));
  EXPECT_NE(f.threads[0], std::this_thread::get_id()) << "the writer flushed";
  ASSERT_TRUE(window.Wrote(99).ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.Count(), 1u) << "the 120 bytes flushed no longer count";
  window.Add(1);
  ASSERT_TRUE(f.WaitCount(2));
  // A final flush runs whatever is left, on the caller's thread.
  ASSERT_TRUE(window.Flush().ok());
  ASSERT_EQ(f.Count(), 3u);
  EXPECT_EQ(f.threads[2], std::this_thread::get_id());
}

TEST(FlushWindowTest, ARecordRunsOnlyAfterAFlushThatBeganAfterItWasGiven) {
  Flusher f;
  f.hold = true;
  FlushWindow window(f.Fn(), 100);
  std::atomic<int> before{0}, during{0};
  window.Add(10);
  window.AfterFlush([&] { ++before; });
  ASSERT_TRUE(window.Wrote(90).ok());
  ASSERT_TRUE(f.started.WaitFor(10s));
  // Given while that flush runs: what it depends on may have been written
  // after the flush took its files.
  window.AfterFlush([&] { ++during; });
  EXPECT_EQ(before.load(), 0) << "a record ran before its flush ended";
  f.hold = false;
  f.release.Fire();
  ASSERT_TRUE(brindlemo::testing::Eventually([&] { return before.load() == 1; }));
  EXPECT_EQ(during.load(), 0);
  ASSERT_TRUE(window.Flush().ok());
  EXPECT_EQ(during.load(), 1);
  EXPECT_EQ(before.load(), 1) << "a record runs once";
  // Everything counted is flushed: nothing to wait for.
  bool at_once = false;
  window.AfterFlush([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

TEST(FlushWindowTest, ARecordWhoseFlushFailedNeverRunsNorDoesOneGivenAfter) {
  Flusher f;
  f.result = Error::FromErrno("sync f", EIO);
  FlushWindow window(f.Fn(), 100);
  bool ran = false;
  window.Add(10);
  window.AfterFlush([&] { ran = true; });
  EXPECT_FALSE(window.FlushRecords().ok());
  window.AfterFlush([&] { ran = true; });
  EXPECT_FALSE(window.Flush([] { return Ok(); }).ok());
  EXPECT_FALSE(ran);
  EXPECT_EQ(f.Count(), 1u);
}

TEST(FlushWindowTest, AFailedFlushFailsEveryLaterOneWithoutFlushingAgain) {
  Flusher f;
  f.result = Error::FromErrno("sync f", EIO);
  FlushWindow window(f.Fn(), 100);
  (void)window.Wrote(100);  // fails if the flush failed before it returned
  ASSERT_TRUE(f.WaitCount(1));
  (void)brindlemo::testing::Eventually([&] { return window.Failure().has_value(); }, 1s);
  ASSERT_TRUE(window.Failure().has_value());
  // The system reports a lost write-back once: a later flush that
  // succeeded would hide it.
  Status later = window.Flush([] { return Ok(); });
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Text(), "sync f: Input/output error");
  Status write = window.Wrote(1);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().Text(), "sync f: Input/output error");
  window.Add(500);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.Count(), 1u);
}

TEST(FlushWindowTest, WritersGoOnDuringAFlushAndWaitForItOnlyPastTwoWindows) {
  Flusher f;
  f.hold = true;
  FlushWindow window(f.Fn(), 100);
  ASSERT_TRUE(window.Wrote(100).ok());
  ASSERT_TRUE(f.started.WaitFor(10s));
  // 190 bytes unflushed: this writer goes on.
  ASSERT_TRUE(window.Wrote(90).ok());
  // One that must not block never waits.
  window.Add(5);
  // 215: this one waits for the running flush.
  auto behind = std::async(std::launch::async, [&] { return window.Wrote(20); });
  EXPECT_EQ(behind.wait_for(100ms), std::future_status::timeout);
  f.release.Fire();
  EXPECT_TRUE(behind.get().ok());
  // The 115 bytes written meanwhile are a full window again.
  EXPECT_TRUE(f.WaitCount(2));
}

TEST(FlushWindowTest, AStarterStartsTheWriteBackEveryKickWhileAFlushRuns) {
  Flusher f;
  f.hold = true;
  std::atomic<int> starts = 0;
  std::atomic<bool> writer_started = false;
  const auto writer = std::this_thread::get_id();
  FlushWindow window(
      f.Fn(), /*window=*/100,
      [&] {
        writer_started = writer_started || std::this_thread::get_id() == writer;
        ++starts;
      },
      /*kick=*/10);
  auto wait_starts = [&](int n) {
    (void)brindlemo::testing::Eventually([&] { return starts >= n; });
    return starts.load();
  };
  window.Add(9);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(starts, 0) << "started before a kick was written";
  window.Add(1);
  EXPECT_EQ(wait_starts(1), 1);
  // A full window: its flush is held, and the write-back of what comes
  // meanwhile still starts.
  window.Add(90);
  ASSERT_TRUE(f.started.WaitFor(10s));
  ASSERT_EQ(wait_starts(2), 2);
  window.Add(10);
  EXPECT_EQ(wait_starts(3), 3);
  EXPECT_FALSE(writer_started) << "the writer started the write-back";
  // Writers that may block count too.
  f.release.Fire();
  ASSERT_TRUE(window.Wrote(50).ok());
  EXPECT_EQ(wait_starts(4), 4);
  window.Stop();
  window.Add(500);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(starts, 4) << "a start ran after Stop";
}

TEST(FlushWindowTest, AWriterThatMustNotBlockPausesPastTwoWindowsUntilAFlushCatchesUp) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the flush fails" : "the flush succeeds");
    Flusher f;
    f.hold = true;
    if (fails) f.result = Error::FromErrno("sync f", EIO);
    FlushWindow window(f.Fn(), 100);
    std::atomic<int> resumed = 0;
    auto resume = [&] { ++resumed; };
    window.Add(100);
    ASSERT_TRUE(f.started.WaitFor(10s));
    EXPECT_FALSE(window.Behind(resume)) << "one window unflushed";
    window.Add(100);
    EXPECT_TRUE(window.Behind(resume));
    EXPECT_TRUE(window.Behind(resume));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(resumed, 0);
    // The flush covers the first window: one is left, so both go on; after
    // a failure too, for their next write to fail.
    f.release.Fire();
    (void)brindlemo::testing::Eventually([&] { return resumed >= 2; });
    EXPECT_EQ(resumed, 2);
    EXPECT_FALSE(window.Behind(resume));
  }
}

TEST(FlushWindowTest, StopReleasesWaitingWritersAndEndsBackgroundFlushes) {
  Flusher f;
  f.hold = true;
  FlushWindow window(f.Fn(), 100);
  ASSERT_TRUE(window.Wrote(100).ok());
  ASSERT_TRUE(f.started.WaitFor(10s));
  auto behind = std::async(std::launch::async, [&] { return window.Wrote(150); });
  EXPECT_EQ(behind.wait_for(100ms), std::future_status::timeout);
  auto stopped = std::async(std::launch::async, [&] { window.Stop(); });
  EXPECT_EQ(behind.wait_for(10s), std::future_status::ready) << "a writer still waits after Stop";
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "Stop returned during a flush";
  f.release.Fire();
  stopped.get();
  window.Add(500);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.Count(), 1u) << "a flush ran on the flusher after Stop";
  ASSERT_TRUE(window.Flush().ok());
  EXPECT_EQ(f.Count(), 2u);
}

}  // namespace
}  // namespace brindlemo::utils
