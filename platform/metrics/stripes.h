// Stripes: where a thread writes the metrics that every request updates.
//
// A metric updated by every serving thread on every request is kept as one cell per
// stripe, each on cache lines of its own, and a scrape adds the cells up (as Prometheus's
// Go client and folly's thread-local counters do). A thread always writes the same stripe;
// threads are dealt stripes in turn as they first write, so up to kStripes threads each
// have a stripe to themselves and the cache line of a cell never travels between cores on
// the hot path. More threads than stripes share, which costs contention, not correctness:
// the cells are atomics.
//
// Thread-safety: ThisThreadStripe may be called from any thread.
#ifndef SCOPEGATE_PLATFORM_METRICS_STRIPES_H_
#define SCOPEGATE_PLATFORM_METRICS_STRIPES_H_

#include <cstddef>

namespace platform {

// Stripes per metric: above the serving threads of the machines the service runs on
// (a thread per core), and small enough that a striped counter is 2 KiB.
inline constexpr size_t kStripes = 32;

// The calling thread's stripe, in [0, kStripes); the same on every call from one thread.
size_t ThisThreadStripe();

// The size of a cache line, which cells of different stripes never share.
inline constexpr size_t kCacheLine = 64;

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_METRICS_STRIPES_H_
