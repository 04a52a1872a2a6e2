#include "utils/ttl_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "utils/utils_log_capture.h"

namespace brindlemo::utils {
namespace {

// A value that records when it is closed.
struct Closable {
  std::string name;
  std::shared_ptr<std::vector<std::string>> closed;
  void Close() {
    if (closed) closed->push_back(name);
  }
};

TEST(TTLCacheTest, EntryIsValidAtItsExpiryAndGoneOneInstantLater) {
  FakeClock clock;
  TTLCache<int64_t> cache(10, 10s, clock);
  cache.Set("peer", 42);
  clock.Advance(10s);
  EXPECT_EQ(cache.Get("peer"), std::make_pair(int64_t{42}, true));
  clock.Advance(1ns);
  EXPECT_EQ(cache.Size(), 1u);  // still counted until something removes it
  EXPECT_EQ(cache.Get("peer"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Get("never-set"), std::make_pair(int64_t{0}, false));
}

TEST(TTLCacheTest, SetRenewsTheEntryAndGetDoesNot) {
  FakeClock clock;
  TTLCache<double> cache(10, 10s, clock);
  cache.Set("read", 1.5);
  cache.Set("rewritten", 2.5);
  clock.Advance(6s);
  EXPECT_TRUE(cache.Get("read").second);
  cache.Set("rewritten", 3.5);
  clock.Advance(5s);  // 11 s after the first Set, 5 s after the second
  EXPECT_FALSE(cache.Get("read").second);
  EXPECT_EQ(cache.Get("rewritten"), std::make_pair(3.5, true));
}

TEST(TTLCacheTest, AllIsASnapshotIncludingUnsweptExpiredEntries) {
  FakeClock clock;
  TTLCache<int> cache(10, 1s, clock);
  cache.Set("old", 1);
  clock.Advance(2s);
  cache.Set("new", 2);
  auto seq = cache.All();
  cache.Set("later", 3);
  cache.Delete("new");

  std::map<std::string, int> seen;
  seq.ForEach([&](const std::string& k, int v) {
    seen[k] = v;
    return true;
  });
  EXPECT_EQ(seen, (std::map<std::string, int>{{"old", 1}, {"new", 2}}));

  int visits = 0;
  seq.ForEach([&](const std::string&, int) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1);
}

TEST(TTLCacheTest, SweepTaskDropsOnlyEntriesPastExpiryAndClosesThem) {
  FakeClock clock;
  test_support::CapturedLog log;
  auto closed = std::make_shared<std::vector<std::string>>();
  TTLCache<Closable> cache(10, 2min, clock);
  ASSERT_TRUE(clock.AwaitTimers(1));  // the sweeper is waiting

  cache.Set("old", {"old", closed});    // expires at 2:00
  clock.Advance(3min);
  cache.Set("edge", {"edge", closed});  // expires at 5:00, the sweep's own instant
  clock.Advance(30s);
  cache.Set("new", {"new", closed});    // expires at 5:30
  clock.Advance(90s);                   // 5:00: the sweep runs
  ASSERT_TRUE(clock.AwaitTimers(1));    // re-armed, so the sweep is done

  EXPECT_EQ(*closed, std::vector<std::string>{"old"});
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(log.At(Level::Debug), std::vector<std::string>{"TTLCache: removing expired item with key old"});

  cache.Close();
  EXPECT_EQ(closed->size(), 3u);  // the rest are closed with the cache
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // and the sweeper has ended
  cache.Close();                         // only once
  EXPECT_EQ(closed->size(), 3u);
}

TEST(TTLCacheTest, GetDeleteAndReplaceNeverClose) {
  FakeClock clock;
  auto closed = std::make_shared<std::vector<std::string>>();
  {
    TTLCache<Closable> cache(10, 1s, clock);
    cache.Set("deleted", {"deleted", closed});
    cache.Delete("deleted");
    cache.Set("expired", {"expired", closed});
    cache.Set("replaced", {"replaced-1", closed});
    cache.Set("replaced", {"replaced-2", closed});
    clock.Advance(2s);
    EXPECT_FALSE(cache.Get("expired").second);
    EXPECT_TRUE(closed->empty());
    // Destroying the cache closes what it still holds and ends the sweeper.
  }
  EXPECT_EQ(*closed, std::vector<std::string>{"replaced-2"});
}

TEST(TTLCacheTest, ClosesValuesBehindPointers) {
  FakeClock clock;
  auto closed = std::make_shared<std::vector<std::string>>();
  auto cache = NewTTLCache<std::shared_ptr<Closable>>(1, 1s, clock);
  cache->Set("p", std::make_shared<Closable>(Closable{"p", closed}));
  cache->Set("null", nullptr);
  cache->Close();
  EXPECT_EQ(*closed, std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace brindlemo::utils
