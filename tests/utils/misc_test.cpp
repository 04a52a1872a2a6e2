/*
 * Exercises a set of small helpers: URL recognition, rounding, random strings, clock seconds, an
 * atomic flag, printing of number ranges, and contexts that end when a channel or notification
 * does. The pure functions are checked with tables of inputs and results. The context tests
 * involve a background task, so they wait for cancellation with a time limit, and they drop the
 * holder to check that the task ends with it.
 */
#include "utils/misc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>
#include <thread>

namespace brindlemo::utils {
namespace {

TEST(IsURLTest, AcceptsOnlyAbsoluteRequestURIs) {
  // An accepted text has a scheme followed by a slash. "magnet:" and "mailto:" have none after the
  // colon, and a scheme may not start with a digit. The port must be numeric, the bracket closed
  // and percent escapes valid. A space is accepted in the path but not in the host, and a newline
  // is refused.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"https://example.com/s/abc", true},
      {"http://127.0.0.1:8042/ping", true},
      {"http://[::1]:8042/", true},
      {"https://host/path?q=1#frag", true},
      {"file:///home/me/x", true},
      {"/home/me/file.txt", false},
      {"C:\\Users\\me\\file.txt", false},
      {"C:/Users/me/file.txt", true},  // reads as scheme "C" with an absolute path
      {"relative/path", false},
      {"magnet:?xt=urn:btih:0123", false},
      {"mailto:someone@example.com", false},
      {"", false},
      {"1http://x/", false},
      {"http://host:port/", false},
      {"http://[::1/", false},
      {"http://host/%zz", false},
      {"http://host/a b", true},
      {"http://host/\n", false},
      {"http://ho st/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsURL(c.text), c.want);
  }
}

TEST(RoundToTest, HalvesAwayFromZero) {
  // Exact halves tell the rounding rules apart: 2.5 becomes 3 where rounding to even gives 2, and
  // -2.5 becomes -3 where rounding upwards gives -2. 99.999 must carry into the whole part.
  struct Case {
    int places;
    double value;
    double want;
  } cases[] = {
      {2, 12.345, 12.35}, {2, -0.005, -0.01}, {0, 2.5, 3}, {0, -2.5, -3}, {1, 0.04, 0}, {2, 99.999, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.places << " " << c.value);
    EXPECT_DOUBLE_EQ(RoundTo(c.places, c.value), c.want);
  }
}

TEST(RandomStringTest, LengthAndAlphabet) {
  EXPECT_EQ(RandomString(0), "");
  std::string s = RandomString(16);
  ASSERT_EQ(s.size(), 16u);
  // isalnum is undefined for negative values, which a plain char can have, hence the cast.
  for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  // Two equal draws of 16 out of 62 characters have a chance of about 1 in 10^28, so equality
  // means the generator repeats itself.
  EXPECT_NE(RandomString(16), s);

  // Every one of the 62 characters shows up in a long draw (a wrong modulus
  // or alphabet would leave some out); missing one by chance is ~1e-60.
  std::string many = RandomString(20000);
  std::set<char> seen(many.begin(), many.end());
  EXPECT_EQ(seen.size(), 62u);
}

TEST(CurrentTimeSecondsTest, WholeSecondsOfTheClock) {
  FakeClock clock;  // starts at 2024-01-02 03:00:00 UTC
  // One and a half seconds past the start must give 1704164401: the fraction is cut off, whereas
  // rounding would end in 402.
  clock.Advance(1500ms);
  EXPECT_EQ(CurrentTimeSeconds(clock), 1704164401);
}

TEST(AtomicBoolTest, CompareAndSwapChangesOnlyOnMatch) {
  AtomicBool b;
  // A new flag is false, so expecting true must fail and leave it as it was.
  EXPECT_FALSE(b.CompareAndSwap(true, false));
  EXPECT_FALSE(b.Load());
  EXPECT_TRUE(b.CompareAndSwap(false, true));
  EXPECT_TRUE(b.Load());
  EXPECT_FALSE(b.CompareAndSwap(false, true));
  EXPECT_TRUE(b.CompareAndSwap(true, false));
  EXPECT_FALSE(b.Load());
}

TEST(AtomicBoolTest, ExactlyOneConcurrentSwapWins) {
  AtomicBool b;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // If comparing and writing were two separate steps, several threads could see false and win.
      // The counter is atomic because the threads share it, and it is read after they are joined.
      if (b.CompareAndSwap(false, true)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(PrintBitmapRangesTest, GroupsConsecutiveRuns) {
  // Two neighbours already form a range, as in "4-5". The last row ends at the largest 32-bit
  // value, where adding one to look for a neighbour wraps to 0.
  struct Case {
    std::set<uint32_t> pieces;
    const char* want;
  } cases[] = {
      {{}, "(empty)"},
      {{4}, "4"},
      {{4, 5}, "4-5"},
      {{1, 2, 3, 5, 7, 8}, "1-3, 5, 7-8"},
      {{0, 2, 4}, "0, 2, 4"},
      {{0, 1, 4294967295u}, "0-1, 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PrintBitmapRanges(c.pieces), c.want);
    // Runs the same row through the bitmap form. The limit of 100 keeps the last row from asking
    // for more than four billion bits. For {4} the bitmap has 7 bits, so clear bits follow the
    // last run.
    if (!c.pieces.empty() && *c.pieces.rbegin() < 100) {
      std::vector<bool> bits(*c.pieces.rbegin() + 3, false);
      for (auto p : c.pieces) bits[p] = true;
      EXPECT_EQ(PrintBitmapRanges(bits), c.want);
    }
  }
  EXPECT_EQ(PrintBitmapRanges(std::vector<bool>(5, false)), "(empty)");
}

TEST(ContextFromChannelTest, CancelledWhenNotificationFires) {
  auto stop = std::make_shared<Notification>();
  auto holder = ContextFromChannel(stop);
  auto ctx = holder->Get();
  EXPECT_FALSE(ctx->IsDone());
  stop->Fire();
  // Cancellation comes from another task, so the test has to wait; five seconds is the upper
  // limit, not a fixed delay.
  ASSERT_TRUE(ctx->Done().WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(ctx->Err()->Text(), "context canceled");
}

TEST(ContextFromChannelTest, CancelledWhenChannelDeliversOrCloses) {
  {
    // Room for one value lets TrySend succeed whether or not the task is already receiving.
    auto ch = std::make_shared<Channel<int>>(1);
    auto holder = ContextFromChannel(ch);
    ASSERT_TRUE(ch->TrySend(7));
    ASSERT_TRUE(holder->Get()->Done().WaitFor(std::chrono::seconds(5)));
    EXPECT_EQ(ch->Size(), 0u);  // the delivered value was taken
  }
  {
    // Nothing is ever sent here, so closing alone has to cancel the context.
    auto ch = std::make_shared<Channel<int>>(0);
    auto holder = ContextFromChannel(ch);
    ch->Close();
    ASSERT_TRUE(holder->Get()->Done().WaitFor(std::chrono::seconds(5)));
  }
}

TEST(ContextFromChannelTest, TaskEndsWhenParentCancelledOrOwnerGoesAway) {
  auto parent = Context::WithCancel(Context::Background());
  auto stop = std::make_shared<Notification>();
  auto holder = ContextFromChannel(stop, parent);
  auto ctx = holder->Get();
  parent->Cancel();
  ASSERT_TRUE(ctx->Done().WaitFor(std::chrono::seconds(5)));
  holder.reset();  // joins the task, which already ended
  EXPECT_FALSE(stop->HasFired());

  // Dropping the owner while the channel never delivers cancels and joins.
  auto never = std::make_shared<Notification>();
  auto owner = ContextFromChannel(never);
  auto ctx2 = owner->Get();
  owner.reset();
  // No waiting is needed: the reset above returns after the context was cancelled, and `ctx2`
  // keeps that context alive.
  EXPECT_TRUE(ctx2->IsDone());
}

}  // namespace
}  // namespace brindlemo::utils
