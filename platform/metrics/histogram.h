// Histogram: counts observations (durations, in seconds) in fixed buckets, with
// their sum, as the Prometheus histogram type exposes them.
//
// The upper bounds are given once, at construction, and never change: an
// observation v falls in the first bucket whose bound is >= v, or in the
// implicit +Inf bucket after the last. Each bucket is a relaxed atomic count
// and the sum an atomic double, so Observe takes no lock and allocates
// nothing; its cost is a search over the bounds (a handful of comparisons) and
// two atomic additions. NaN observations are dropped: they would make the sum
// NaN for good.
//
// The counts and the sum are kept per stripe (stripes.h), each stripe on cache
// lines of its own: serving threads that observe every request do not contend for
// the same atomics, which would cost each observation a trip of the cache line
// between cores. Read adds the stripes up.
//
// A Snapshot read while observations arrive is not a single instant: a bucket
// may already count an observation whose sum is not yet added. The count is
// always the total of the buckets, so the +Inf bucket and _count agree.
//
// Thread-safety: Observe and Read may be called concurrently from any thread.

#ifndef SCOPEGATE_PLATFORM_METRICS_HISTOGRAM_H_
#define SCOPEGATE_PLATFORM_METRICS_HISTOGRAM_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/metrics/stripes.h"

namespace platform {

class Histogram {
 public:
  // REQUIRES: `upper_bounds` strictly increasing and finite (+Inf is implicit).
  // A bound list that breaks this is a programming error and aborts.
  explicit Histogram(std::span<const double> upper_bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v);

  // Observes a duration in seconds.
  template <class Rep, class Period>
  void ObserveDuration(std::chrono::duration<Rep, Period> d) {
    Observe(std::chrono::duration<double>(d).count());
  }

  struct Snapshot {
    std::vector<double> upper_bounds;  // without +Inf
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf: observations <= bound
    double sum = 0;
    uint64_t count = 0;  // == cumulative.back()
  };
  Snapshot Read() const;

  std::span<const double> upper_bounds() const { return bounds_; }

 private:
  // One cache line of counts.
  struct alignas(kCacheLine) Line {
    std::atomic<uint64_t> counts[8] = {};
  };
  struct alignas(kCacheLine) Sum {
    std::atomic<double> value{0};
  };

  std::atomic<uint64_t>& Count(size_t stripe, size_t bucket) const {
    return lines_[stripe * lines_per_stripe_ + bucket / 8].counts[bucket % 8];
  }

  const std::vector<double> bounds_;
  const size_t lines_per_stripe_;        // lines for bounds_.size() + 1 counts
  const std::unique_ptr<Line[]> lines_;  // kStripes * lines_per_stripe_
  const std::unique_ptr<Sum[]> sums_;    // kStripes
};

// Observes the time from construction to destruction in a histogram.
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram& h) : histogram_(h), start_(std::chrono::steady_clock::now()) {}
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  ~ScopedTimer() { histogram_.ObserveDuration(std::chrono::steady_clock::now() - start_); }

 private:
  Histogram& histogram_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_METRICS_HISTOGRAM_H_
