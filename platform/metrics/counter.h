// Counter and Gauge: single numbers that the hot path updates and a scrape reads.
//
// A Counter only goes up (requests served, failures seen); a Gauge goes up and
// down (connections open, requests in flight). A Counter is a relaxed atomic cell
// per stripe (stripes.h), so that the threads that count every request never share
// its cache line, and its value is the sum of the cells; a CounterArray is N such
// counters with the cells of one stripe side by side (the counts per status code).
// A Gauge, updated per connection rather than per request, is one relaxed atomic; a
// StripedGauge, moved up and down by every request, is a cell per stripe, whose cells are
// each moved back down by the thread that moved them up.
// Updating any of them takes no lock and allocates nothing, and a reader sees some
// recent value, never a torn one. Nothing orders updates of different metrics
// against each other, which is what a scrape needs: each figure on its own.
//
// Ownership: a Registry owns the metrics it hands out (registry.h); code that
// updates them keeps a reference for the life of the registry. Both may also
// stand alone (members of another object) and be exposed through a callback or
// a collector.
//
// Thread-safety: every member may be called concurrently from any thread.

#ifndef SCOPEGATE_PLATFORM_METRICS_COUNTER_H_
#define SCOPEGATE_PLATFORM_METRICS_COUNTER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/metrics/stripes.h"

namespace platform {

// N counters, counted per stripe.
template <size_t N>
class CounterArray {
 public:
  CounterArray() : stripes_(std::make_unique<Cells[]>(kStripes)) {}
  CounterArray(const CounterArray&) = delete;
  CounterArray& operator=(const CounterArray&) = delete;

  // REQUIRES: i < N.
  void Add(size_t i, uint64_t n) {
    const platform::Stripe s = ThisThreadStripe();
    AddToCell(stripes_[s.index].cells[i], n, s);
  }
  void Increment(size_t i) { Add(i, 1); }

  // Counter i so far; wraps only after 2^64 increments. REQUIRES: i < N.
  uint64_t Value(size_t i) const {
    uint64_t total = 0;
    for (size_t s = 0; s < kStripes; ++s) {
      total += stripes_[s].cells[i].load(std::memory_order_relaxed);
    }
    return total;
  }

 private:
  struct alignas(kCacheLine) Cells {
    std::array<std::atomic<uint64_t>, N> cells = {};
  };
  std::unique_ptr<Cells[]> stripes_;
};

class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Increment() { cells_.Increment(0); }
  void Add(uint64_t n) { cells_.Add(0, n); }

  // The count so far; wraps only after 2^64 increments.
  uint64_t Value() const { return cells_.Value(0); }

 private:
  CounterArray<1> cells_;
};

class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Increment() { Add(1); }
  void Decrement() { Add(-1); }

  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// A gauge that every request moves (requests in flight): a cell per stripe, its value the
// sum of the cells. Each cell is a count modulo 2^64, so a thread's cell may go below zero
// while the sum does not. A value read while threads move it is some recent one; it is never
// below zero when each thread moves down only what it moved up.
class StripedGauge {
 public:
  StripedGauge() = default;
  StripedGauge(const StripedGauge&) = delete;
  StripedGauge& operator=(const StripedGauge&) = delete;

  void Increment() { cells_.Add(0, 1); }
  void Decrement() { cells_.Add(0, ~uint64_t{0}); }
  int64_t Value() const { return static_cast<int64_t>(cells_.Value(0)); }

 private:
  CounterArray<1> cells_;
};

// Holds a gauge one higher for as long as it lives: an operation in flight.
// Movable, so that it can follow an operation into a coroutine frame.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& g) : gauge_(&g) { g.Increment(); }
  GaugeHold(GaugeHold&& other) noexcept : gauge_(other.gauge_) { other.gauge_ = nullptr; }
  GaugeHold& operator=(GaugeHold&&) = delete;
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  ~GaugeHold() {
    if (gauge_) gauge_->Decrement();
  }

 private:
  Gauge* gauge_;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_METRICS_COUNTER_H_
