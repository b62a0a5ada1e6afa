#include "platform/concurrency/striped_shared_mutex.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Readers on more threads than there are slots, and writers, all at once: a reader never
// sees a writer's work half done, and no writer's increments are lost. A writer keeps two
// words equal only while it holds the lock; a reader that ever saw them differ, or a lost
// update, shows mutual exclusion broken.
TEST(StripedSharedMutexTest, WritersExcludeReadersAndEachOther) {
  StripedSharedMutex mu;
  uint64_t a = 0, b = 0;  // guarded by mu
  std::atomic<bool> torn{false};
  std::atomic<uint64_t> reads{0};
  constexpr int kReaders = 2 * static_cast<int>(StripedSharedMutex::kSlots) + 3;
  constexpr int kWriters = 3, kWrites = 2000;
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writers_left.load() > 0) {
        std::shared_lock lock(mu);
        const uint64_t x = a;
        std::this_thread::yield();  // widen the window a writer would need
        if (b != x) torn = true;
        reads.fetch_add(1);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        std::unique_lock lock(mu);
        ++a;
        std::this_thread::yield();
        ++b;
      }
      writers_left.fetch_sub(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, uint64_t{kWriters} * kWrites);
  EXPECT_EQ(b, a);
  EXPECT_GT(reads.load(), 0u);
}

// Readers on different threads hold it together: each of two readers waits, holding its read
// lock, until the other has taken its own.
TEST(StripedSharedMutexTest, ReadersShare) {
  StripedSharedMutex mu;
  std::atomic<int> inside{0};
  auto reader = [&] {
    std::shared_lock lock(mu);
    inside.fetch_add(1);
    while (inside.load() < 2) std::this_thread::yield();
  };
  std::thread first(reader), second(reader);
  first.join();
  second.join();
  EXPECT_EQ(inside.load(), 2);
}

}  // namespace
}  // namespace platform
