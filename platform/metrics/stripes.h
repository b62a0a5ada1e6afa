// Stripes: where a thread writes the metrics that every request updates.
//
// A metric updated by every serving thread on every request is kept as one cell per
// stripe, each on cache lines of its own, and a scrape adds the cells up (as Prometheus's
// Go client and folly's thread-local counters do). A thread always writes the same stripe;
// a thread's stripe follows its number (ThisThreadOrdinal), so that the first kStripes - 1
// threads each own a stripe and the cache line of a cell never travels between cores on
// the hot path. A thread that owns its stripe is the only writer of its cells and updates
// them with a plain read and write of the atomic (no locked instruction); a scrape still
// reads each cell whole. Threads past those share the last stripe and update it with
// atomic additions, which costs contention, not correctness.
//
// Thread-safety: ThisThreadStripe and AddToCell may be called from any thread; a cell is
// only written through AddToCell with the writer's own Stripe.
#ifndef SCOPEGATE_PLATFORM_METRICS_STRIPES_H_
#define SCOPEGATE_PLATFORM_METRICS_STRIPES_H_

#include <atomic>
#include <cstddef>

namespace platform {

// Stripes per metric: above the serving threads of the machines the service runs on
// (a thread per core), and small enough that a striped counter is 2 KiB.
inline constexpr size_t kStripes = 32;

// A thread's stripe: its index in [0, kStripes), and whether the thread is its only writer.
struct Stripe {
  size_t index;
  bool owned;
};

// The calling thread's stripe; the same on every call from one thread.
Stripe ThisThreadStripe();

// Adds `n` to `cell`, a cell of the calling thread's stripe `s`.
template <class T>
inline void AddToCell(std::atomic<T>& cell, T n, Stripe s) {
  if (s.owned) {
    cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  } else {
    cell.fetch_add(n, std::memory_order_relaxed);
  }
}

// The size of a cache line, which cells of different stripes never share.
inline constexpr size_t kCacheLine = 64;

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_METRICS_STRIPES_H_
