#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/cache.h"

namespace platform {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Cache = ExpiringCache<std::string>;

// A clock the test moves by hand.
struct FakeClock {
  Cache::TimePoint t = Cache::TimePoint(seconds(1'700'000'000));
  Cache::Options Options(int64_t capacity) {
    return {capacity, [this] { return t; }};
  }
};

std::string Key(int i) { return "key-" + std::to_string(i); }

std::vector<int> Present(Cache& cache, int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i) {
    if (cache.Get(Key(i))) out.push_back(i);
  }
  return out;
}

TEST(ExpiringCacheTest, StoreReplaceDelete) {
  FakeClock clock;
  Cache cache(clock.Options(100));
  EXPECT_FALSE(cache.Get("a"));

  cache.Set("a", "one", seconds(10));
  auto e = cache.Get("a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, "one");
  EXPECT_EQ(e->expiry, clock.t + seconds(10));

  // Replacing keeps one entry and takes the new value and the new expiry.
  clock.t += seconds(5);
  cache.Set("a", "two", seconds(1));
  EXPECT_EQ(cache.Size(), 1u);
  e = cache.Get("a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, "two");
  EXPECT_EQ(e->expiry, clock.t + seconds(1));

  cache.Delete("a");
  EXPECT_FALSE(cache.Get("a"));
  EXPECT_EQ(cache.Size(), 0u);
  cache.Delete("a");  // absent: no effect
  EXPECT_EQ(cache.Size(), 0u);

  // A replaced entry must not keep a place of its own in recency order: with
  // capacity 2, replacing "x" twice and storing "y" must not trigger a sweep.
  Cache small(clock.Options(2));
  small.Set("x", "1", seconds(10));
  small.Set("x", "2", seconds(10));
  small.Set("x", "3", seconds(10));
  small.Set("y", "1", seconds(10));
  EXPECT_EQ(small.Size(), 2u);
  EXPECT_EQ(small.Get("x")->value, "3");
}

TEST(ExpiringCacheTest, KeysAreBytes) {
  FakeClock clock;
  Cache cache(clock.Options(100));
  const std::string a("ab\0c", 4), b("ab\0d", 4), c("ab", 2);
  cache.Set(a, "a", seconds(10));
  cache.Set(b, "b", seconds(10));
  cache.Set(c, "c", seconds(10));
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Get(a)->value, "a");
  EXPECT_EQ(cache.Get(b)->value, "b");
  EXPECT_EQ(cache.Get(c)->value, "c");
}

TEST(ExpiringCacheTest, ExpiryAtNanosecondResolution) {
  FakeClock clock;
  Cache cache(clock.Options(100));
  cache.Set("k", "v", nanoseconds(5));
  const auto stored = clock.t;

  clock.t = stored + nanoseconds(5);  // expiry equals now: not yet before it
  auto e = cache.Get("k");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Expired(clock.t));

  clock.t = stored + nanoseconds(6);
  e = cache.Get("k");
  ASSERT_TRUE(e) << "expired entries are still returned";
  EXPECT_TRUE(e->Expired(clock.t));
  EXPECT_EQ(e->value, "v");
  EXPECT_EQ(e->expiry, stored + nanoseconds(5)) << "a lookup never extends life";
  EXPECT_EQ(cache.Now(), clock.t);
}

TEST(ExpiringCacheTest, NonPositiveTtlIsExpiredAtOnce) {
  for (nanoseconds ttl : {nanoseconds(0), nanoseconds(-1), nanoseconds(hours(-1))}) {
    SCOPED_TRACE(ttl.count());
    FakeClock clock;
    Cache cache(clock.Options(100));
    cache.Set("k", "v", ttl);
    auto e = cache.Get("k");  // same instant: the clock has not moved
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->Expired(clock.t));
  }
}

TEST(ExpiringCacheTest, HugeTtlSaturates) {
  FakeClock clock;
  Cache cache(clock.Options(100));
  cache.Set("k", "v", nanoseconds::max());
  auto e = cache.Get("k");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Expired(clock.t));
  EXPECT_EQ(e->expiry, Cache::TimePoint::max());
}

TEST(ExpiringCacheTest, SweepEmptiesASmallCache) {
  FakeClock clock;
  Cache cache(clock.Options(10));
  for (int i = 1; i <= 10; ++i) cache.Set(Key(i), "v", seconds(60));
  EXPECT_EQ(cache.Size(), 10u);
  cache.Set(Key(11), "v", seconds(60));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_TRUE(Present(cache, 1, 11).empty());
}

TEST(ExpiringCacheTest, SweepRemovesFiveHundredLeastRecentlyUsed) {
  FakeClock clock;
  Cache cache(clock.Options(1000));
  for (int i = 1; i <= 1000; ++i) cache.Set(Key(i), "v", seconds(60));
  EXPECT_EQ(cache.Size(), 1000u);
  cache.Set(Key(1001), "v", seconds(60));
  EXPECT_EQ(cache.Size(), 501u);
  EXPECT_TRUE(Present(cache, 1, 500).empty());
  EXPECT_EQ(Present(cache, 501, 1001).size(), 501u);
}

TEST(ExpiringCacheTest, ExpiredEntriesStayUntilASweep) {
  FakeClock clock;
  Cache cache(clock.Options(10));
  for (int i = 1; i <= 10; ++i) cache.Set(Key(i), "v", nanoseconds(1));
  clock.t += hours(1);
  EXPECT_EQ(cache.Size(), 10u);
  cache.Set(Key(11), "v", seconds(60));
  EXPECT_EQ(cache.Size(), 0u);
}

// Key(1) is looked up `lookups` times before the 1001st store; whether it
// survives the sweep depends on reaching a third unexpired lookup.
TEST(ExpiringCacheTest, ThirdUnexpiredLookupRefreshesRecency) {
  struct Case {
    const char* name;
    int lookups;
    bool expired;  // Key(1) has expired when it is looked up
    bool survives;
  } cases[] = {
      {"two lookups do not refresh", 2, false, false},
      {"the third lookup refreshes", 3, false, true},
      {"expired lookups do not count", 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Cache cache(clock.Options(1000));
    cache.Set(Key(1), "v", c.expired ? nanoseconds(1) : hours(1));
    for (int i = 2; i <= 1000; ++i) cache.Set(Key(i), "v", hours(1));
    clock.t += seconds(1);
    for (int n = 0; n < c.lookups; ++n) ASSERT_TRUE(cache.Get(Key(1)));
    cache.Set(Key(1001), "v", hours(1));
    EXPECT_EQ(cache.Size(), 501u);
    EXPECT_EQ(cache.Get(Key(1)).has_value(), c.survives);
    // The sweep took the least recently used in place of a refreshed Key(1).
    EXPECT_EQ(cache.Get(Key(501)).has_value(), !c.survives);
  }
}

// After a refresh the count starts again: two more lookups do not move the
// entry, a third does. Key(1) is refreshed, then Key(2), then Key(1) is looked
// up again; a sweep leaves only the two most recently used entries.
TEST(ExpiringCacheTest, RefreshCountRestarts) {
  struct Case {
    int more_lookups;
    int survivor;  // besides the newly stored Key(502)
  } cases[] = {{2, 2}, {3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.more_lookups);
    FakeClock clock;
    Cache cache(clock.Options(501));
    for (int i = 1; i <= 501; ++i) cache.Set(Key(i), "v", hours(1));
    for (int n = 0; n < 3; ++n) cache.Get(Key(1));
    for (int n = 0; n < 3; ++n) cache.Get(Key(2));
    for (int n = 0; n < c.more_lookups; ++n) cache.Get(Key(1));
    cache.Set(Key(502), "v", hours(1));
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_TRUE(cache.Get(Key(c.survivor)));
    EXPECT_TRUE(cache.Get(Key(502)));
  }
}

// A refresh of the most recently used entry may skip the recency lock; it
// must still move an entry that has since lost that place, and must follow the
// end when the entry there is deleted. The steps below leave `survivor` as the
// most recently used entry before two new stores; a sweep then keeps those two
// and the survivor only.
TEST(ExpiringCacheTest, RefreshOfTheMostRecentTracksTheEnd) {
  struct Case {
    const char* name;
    bool delete_end;             // Key(502) is deleted first; Key(501) is then the end
    std::vector<int> refreshed;  // each looked up three times, in order
    int survivor;
  } cases[] = {
      {"the end stays the end", false, {501}, 501},
      {"another entry takes the end", false, {501, 1}, 1},
      {"the former end takes it back", false, {501, 1, 501}, 501},
      {"after a delete the next one is the end", true, {501, 1, 501}, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Cache cache(clock.Options(502));
    for (int i = 1; i <= 501; ++i) cache.Set(Key(i), "v", hours(1));
    if (c.delete_end) {
      cache.Set(Key(502), "v", hours(1));
      cache.Delete(Key(502));
    }
    for (int k : c.refreshed) {
      for (int n = 0; n < 3; ++n) ASSERT_TRUE(cache.Get(Key(k)));
    }
    cache.Set(Key(503), "v", hours(1));
    cache.Set(Key(504), "v", hours(1));
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_TRUE(cache.Get(Key(c.survivor)));
    EXPECT_TRUE(cache.Get(Key(503)));
    EXPECT_TRUE(cache.Get(Key(504)));
  }
}

TEST(ExpiringCacheTest, NonPositiveCapacityKeepsNothing) {
  for (int64_t capacity : {int64_t{0}, int64_t{-5}}) {
    SCOPED_TRACE(capacity);
    FakeClock clock;
    Cache cache(clock.Options(capacity));
    for (int i = 0; i < 3; ++i) {
      cache.Set(Key(i), "v", hours(1));
      EXPECT_EQ(cache.Size(), 0u);
      EXPECT_FALSE(cache.Get(Key(i)));
    }
  }
}

TEST(ExpiringCacheTest, WallClockByDefault) {
  Cache cache({100, nullptr});
  const auto before = std::chrono::system_clock::now();
  cache.Set("k", "v", hours(1));
  auto e = cache.Get("k");
  ASSERT_TRUE(e);
  EXPECT_GE(e->expiry, before + hours(1));
  EXPECT_LE(e->expiry, std::chrono::system_clock::now() + hours(1));
}

// Many threads storing, looking up and deleting overlapping keys: every hit
// carries the value written for that key, and once quiet the cache holds no
// more than its capacity.
TEST(ExpiringCacheTest, ConcurrentUseKeepsValuesAndBound) {
  constexpr int kThreads = 4, kKeys = 3000, kRounds = 20000;
  Cache cache({600, nullptr});
  std::vector<std::thread> threads;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t x = 2463534242u + t;
      for (int r = 0; r < kRounds; ++r) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        const int k = x % kKeys;
        switch (x >> 30) {
          case 0:
            cache.Set(Key(k), "value-" + Key(k), hours(1));
            break;
          case 1:
            cache.Delete(Key(k));
            break;
          default:
            if (auto e = cache.Get(Key(k)); e && e->value != "value-" + Key(k)) ++bad[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0);
  EXPECT_LE(cache.Size(), 600u);
  size_t found = 0;
  for (int k = 0; k < kKeys; ++k) found += cache.Get(Key(k)).has_value();
  EXPECT_EQ(found, cache.Size());
}

}  // namespace
}  // namespace platform
