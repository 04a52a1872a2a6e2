#include "utils/incremental_ticker.h"

#include <gtest/gtest.h>

namespace brindlemo::utils {
namespace {

// Waits (bounded) for the ticker to offer a tick and takes it.
bool TakeTick(IncrementalTicker& t) {
  if (WaitAnyFor({&t.C}, std::chrono::seconds(5)) != 0) return false;
  auto v = t.C.TryReceive();
  return v.has_value() && *v;
}

TEST(IncrementalTickerTest, PeriodDoublesAfterEachTickUpToMaximum) {
  FakeClock clock;
  IncrementalTicker t(1s, 5s, clock);
  ASSERT_TRUE(clock.AwaitTimers(1));
  const Duration gaps[] = {1s, 2s, 4s, 5s, 5s};
  for (Duration gap : gaps) {
    SCOPED_TRACE(::testing::Message() << "gap " << std::chrono::duration_cast<std::chrono::seconds>(gap).count());
    // One instant short of the gap nothing is offered; at the gap a tick is.
    clock.Advance(gap - 1ns);
    EXPECT_FALSE(t.C.Ready());
    clock.Advance(1ns);
    ASSERT_TRUE(TakeTick(t));
  }
  EXPECT_EQ(t.SleepTime(), 5s);
  EXPECT_EQ(t.InitialSleepTime(), 1s);
  EXPECT_EQ(t.MaxSleepTime(), 5s);
}

TEST(IncrementalTickerTest, NextPeriodCountsFromTheTickNotFromItsReceipt) {
  FakeClock clock;
  IncrementalTicker t(1s, 60s, clock);
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(1s);
  ASSERT_EQ(WaitAnyFor({&t.C}, std::chrono::seconds(5)), 0);
  // The consumer is late by the whole next period: the second tick is due
  // the moment the first one is taken.
  clock.Advance(2s);
  ASSERT_TRUE(TakeTick(t));
  ASSERT_TRUE(TakeTick(t));
}

TEST(IncrementalTickerTest, StopWhileTickWaitsForReceiverDropsIt) {
  FakeClock clock;
  IncrementalTicker t(1s, 10s, clock);
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(1s);
  ASSERT_EQ(WaitAnyFor({&t.C}, std::chrono::seconds(5)), 0);  // offered, not taken
  t.Stop();
  EXPECT_FALSE(t.C.TryReceive().has_value());
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the next period's timer was stopped too
  t.Stop();                              // harmless twice
}

TEST(IncrementalTickerTest, DestroyingTheOwnerEndsTheTask) {
  // Real clock, periods far beyond the test: destruction must not wait.
  auto start = std::chrono::steady_clock::now();
  { auto t = NewIncrementalTicker(std::chrono::hours(1), std::chrono::hours(2)); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace brindlemo::utils
