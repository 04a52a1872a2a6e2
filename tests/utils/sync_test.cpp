/*
 * Checks error wrapping and the primitives for waiting: notifications, channels, contexts, wait
 * groups and a ticker. Tests with a second thread use short real sleeps to let one side reach its
 * blocking call, and long timeouts that matter only on failure. Tests about deadlines and ticks
 * use a fake clock and wait until a timer is registered before moving it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "utils/clock.h"
#include "utils/context.h"
#include "utils/result.h"
#include "utils/sync.h"

namespace brindlemo {
namespace {

TEST(ErrorTest, WrapKeepsCauseInspectable) {
  Error e = Wrap("reading piece 3", Error::FromErrno("open /x", ENOENT));
  EXPECT_EQ(e.Text(), "reading piece 3: open /x: No such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_FALSE(IsExist(e));
}

TEST(NotificationTest, LateWaiterSeesFiredNotification) {
  Notification n;
  // Only the first Fire returns true, and the fired state stays, so a wait that begins later
  // returns at once.
  EXPECT_TRUE(n.Fire());
  EXPECT_FALSE(n.Fire());
  EXPECT_EQ(WaitAnyFor({&n}, std::chrono::seconds(1)), 0);
}

TEST(WaitAnyTest, ReturnsFirstReadyInOrderOrTimesOut) {
  Notification a, b;
  EXPECT_EQ(WaitAnyFor({&a, &b}, std::chrono::milliseconds(10)), -1);
  b.Fire();
  EXPECT_EQ(WaitAnyFor({&a, &b}, std::chrono::seconds(1)), 1);
  a.Fire();
  // The result is a position in the list, and with both ready the lowest wins: 0, although b fired
  // first. A timeout gives -1.
  EXPECT_EQ(WaitAny({&a, &b}), 0);
}

TEST(WaitAnyTest, WakesOnFireFromAnotherThread) {
  Notification stop;
  Channel<int> ch(1);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch.TrySend(7);
  });
  EXPECT_EQ(WaitAnyFor({&stop, &ch}, std::chrono::seconds(5)), 1);
  // Being woken by a channel does not take the value out; it still has to be received.
  EXPECT_EQ(ch.TryReceive(), 7);
  t.join();
}

TEST(ChannelTest, RendezvousSendWaitsForReceiver) {
  // With capacity 0, Send returns only once a receiver has taken the value, so delivered stays
  // false while the sender blocks.
  Channel<int> ch(0);
  std::atomic<bool> delivered{false};
  std::thread sender([&] { delivered = ch.Send(5); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(delivered.load());
  EXPECT_EQ(ch.Receive(), 5);
  // Receive may return before the sender has stored its result, so the flag is read only after the
  // join.
  sender.join();
  EXPECT_TRUE(delivered.load());
}

TEST(ChannelTest, RendezvousSendGivesUpOnStopAndTakesValueBack) {
  Channel<int> ch(0);
  Notification stop;
  std::thread sender([&] { EXPECT_FALSE(ch.Send(5, &stop)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.Fire();
  sender.join();
  // The abandoned 5 must not be left behind for a later receiver.
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(ChannelTest, ReceiveEndsWhenClosedAndDrained) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  // This fails because both slots are taken, as the channel is not closed yet. Closing then keeps
  // the queued 1 and 2 available.
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ContextTest, CancelReachesChildrenWithCause) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  parent->Cancel(Error("share stopped"));
  EXPECT_TRUE(child->Done().WaitFor(std::chrono::seconds(1)));
  ASSERT_TRUE(child->Err().has_value());
  EXPECT_EQ(child->Err()->Text(), "share stopped");
  // A child made after the cancellation is finished from the start.
  auto late = Context::WithCancel(parent);
  EXPECT_TRUE(late->IsDone());
}

TEST(ContextTest, TimeoutOnFakeClock) {
  FakeClock clock;
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10), clock);
  // Without this wait the clock could move before the timer exists, and the deadline would then be
  // counted from a later start.
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(ctx->Done().WaitFor(std::chrono::milliseconds(20)));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(ctx->Done().WaitFor(std::chrono::seconds(1)));
  EXPECT_EQ(ctx->Err()->Text(), "context deadline exceeded");
}

TEST(WaitGroupTest, WaitReturnsWhenCountDropsToZero) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(std::chrono::milliseconds(1)));
  wg.Add(2);
  std::thread t([&] {
    wg.Done();
    wg.Done();
  });
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(5)));
  t.join();
}

TEST(TickerTest, TicksOnFakeClockAndStops) {
  FakeClock clock;
  Ticker ticker(clock, std::chrono::seconds(1));
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(std::chrono::milliseconds(999));
  // One millisecond short of the period there is no tick; 999 + 1 = 1000 ms brings it.
  EXPECT_FALSE(ticker.C.TryReceive().has_value());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(WaitAnyFor({&ticker.C}, std::chrono::seconds(1)), 0);
  ticker.Stop();
}

}  // namespace
}  // namespace brindlemo
