#include "platform/metrics/counter.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// More threads than stripes, so that some share a stripe; every increment is counted and
// each counter of an array keeps its own total.
TEST(CounterTest, ConcurrentIncrementsAreAllCounted) {
  Counter counter;
  CounterArray<3> array;
  constexpr int kThreads = 2 * kStripes + 2, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.Increment();
        array.Increment(t % 2);  // counters 0 and 1; 2 is never touched
      }
      array.Add(2, 0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(array.Value(0), uint64_t{kThreads / 2} * kEach);
  EXPECT_EQ(array.Value(1), uint64_t{kThreads / 2} * kEach);
  EXPECT_EQ(array.Value(2), 0u);
  counter.Add(5);
  EXPECT_EQ(counter.Value(), uint64_t{kThreads} * kEach + 5);
}

}  // namespace
}  // namespace platform
