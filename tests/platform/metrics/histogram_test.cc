/*
 * Feeds known values to histograms over one set of bounds and compares the snapshot's cumulative
 * counts, total count and sum with figures worked out by hand. Single values pin down the bucket
 * edges, then come NaN, durations, concurrent writers and bounds that must end the process. Each
 * test builds its own histogram, so no counts carry over.
 */
#include "platform/metrics/histogram.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Four bounds give five cumulative counts, the last for +Inf; the expected vectors and the index 2
// used below depend on this order.
constexpr double kBounds[] = {0.001, 0.01, 0.1, 1};

TEST(HistogramTest, ObservationsFallInTheFirstBucketWhoseBoundHoldsThem) {
  // Each value, and the cumulative counts it alone produces (four bounds, then +Inf).
  struct Case {
    double value;
    std::vector<uint64_t> cumulative;
  };
  const Case cases[] = {
      {-5, {1, 1, 1, 1, 1}},         // below every bound
      {0, {1, 1, 1, 1, 1}},          //
      {0.001, {1, 1, 1, 1, 1}},      // a bound is "less or equal"
      {0.0010001, {0, 1, 1, 1, 1}},  // just past it
      {0.5, {0, 0, 0, 1, 1}},        //
      {1, {0, 0, 0, 1, 1}},          //
      {1.5, {0, 0, 0, 0, 1}},        // only +Inf
      {INFINITY, {0, 0, 0, 0, 1}},   //
  };
  for (const Case& c : cases) {
    Histogram h(kBounds);
    h.Observe(c.value);
    const Histogram::Snapshot s = h.Read();
    EXPECT_EQ(s.cumulative, c.cumulative) << c.value;
    EXPECT_EQ(s.count, 1u) << c.value;
    // Exact comparison works for INFINITY too, since it equals itself.
    EXPECT_EQ(s.sum, c.value) << c.value;
  }
}

TEST(HistogramTest, NanIsDroppedAndLeavesTheSumUsable) {
  Histogram h(kBounds);
  h.Observe(0.5);
  // Added to the sum, a NaN would turn it and every later sum into NaN.
  h.Observe(NAN);
  const Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.sum, 0.5);
}

TEST(HistogramTest, DurationsAreObservedInSeconds) {
  Histogram h(kBounds);
  h.ObserveDuration(std::chrono::milliseconds(5));
  h.ObserveDuration(std::chrono::microseconds(500));
  const Histogram::Snapshot s = h.Read();
  // 0.0005 s falls under 0.001 and 0.005 s under 0.01, so the counts go 1, then 2 from there on.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{1, 2, 2, 2, 2}));
  EXPECT_DOUBLE_EQ(s.sum, 0.0055);
}

// More threads than stripes, so that some share one.
TEST(HistogramTest, ConcurrentObservationsAreAllCounted) {
  Histogram h(kBounds);
  // An even number of threads, so exactly half observe each value.
  constexpr int kThreads = 2 * kStripes + 2, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < kEach; ++i) h.Observe(t % 2 ? 0.05 : 2.0);
    });
  }
  for (auto& t : threads) t.join();
  const Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.count, uint64_t{kThreads} * kEach);
  EXPECT_EQ(s.cumulative[2], uint64_t{kThreads / 2} * kEach);     // the 0.05s, under 0.1
  EXPECT_NEAR(s.sum, kThreads / 2 * kEach * (0.05 + 2.0), 1e-3);  // rounding of the additions
}

TEST(HistogramDeathTest, BoundsMustBeFiniteAndIncreasing) {
  // Equal, falling, infinite, and a lone NaN, which has no neighbour to be compared with.
  const std::vector<std::vector<double>> bad = {{1, 1}, {2, 1}, {1, INFINITY}, {NAN}};
  for (const auto& bounds : bad) {
    EXPECT_DEATH(Histogram h(bounds), "strictly increasing");
  }
}

}  // namespace
}  // namespace platform
