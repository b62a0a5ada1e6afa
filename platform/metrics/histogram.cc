/*
 * Files each observation under a single bucket in the calling thread's stripe, and leaves summing
 * over stripes and buckets to the reader.
 */
#include "platform/metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

std::vector<double> CheckedBounds(std::span<const double> bounds) {
  // An empty list passes, leaving just the +Inf bucket; equal neighbours fail the `<` test.
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
      std::fprintf(stderr, "histogram: bucket bounds must be finite and strictly increasing\n");
      std::abort();
    }
  }
  return {bounds.begin(), bounds.end()};
}

}  // namespace

// Adding 7 rounds up to whole lines: 7 bounds need 8 counts, one line; 8 bounds need two.
Histogram::Histogram(std::span<const double> upper_bounds)
    : bounds_(CheckedBounds(upper_bounds)),
      lines_per_stripe_((bounds_.size() + 1 + 7) / 8),
      lines_(std::make_unique<Line[]>(kStripes * lines_per_stripe_)),
      sums_(std::make_unique<Sum[]>(kStripes)) {}

void Histogram::Observe(double v) {
  if (std::isnan(v)) return;
  // With bounds {1, 5}, 1 gives index 0, 3 gives 1, and 9 gives 2, the +Inf bucket.
  const size_t bucket = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  const Stripe stripe = ThisThreadStripe();
  AddToCell(Count(stripe.index, bucket), uint64_t{1}, stripe);
  AddToCell(sums_[stripe.index].value, v, stripe);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.upper_bounds = bounds_;
  s.cumulative.resize(bounds_.size() + 1);
  // Never reset between buckets, which makes the results cumulative: counts 2, 0, 3 become 2, 2,
  // 5.
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    for (size_t stripe = 0; stripe < kStripes; ++stripe) {
      total += Count(stripe, i).load(std::memory_order_relaxed);
    }
    s.cumulative[i] = total;
  }
  s.count = total;
  for (size_t stripe = 0; stripe < kStripes; ++stripe) {
    s.sum += sums_[stripe].value.load(std::memory_order_relaxed);
  }
  return s;
}

}  // namespace platform
