// The fast path of the fair queue: taking and dropping a place while one is free and
// nobody waits, on one thread and on several at once, beside a mutex-guarded counter
// (what the same bound costs when every request takes a lock).
#include <cstddef>
#include <mutex>

#include <benchmark/benchmark.h>

#include "platform/concurrency/fair_queue.h"

namespace {

// A bound high enough that no thread of the benchmark ever waits.
constexpr std::size_t kPlaces = 1 << 20;

platform::FairQueue& Queue() {
  static platform::FairQueue queue(kPlaces, 100);
  return queue;
}

void BM_FairQueueTakeAndDrop(benchmark::State& state) {
  platform::FairQueue& queue = Queue();
  for (auto _ : state) {
    platform::FairQueue::Place place = queue.TryAcquire();
    benchmark::DoNotOptimize(place);
  }
}
BENCHMARK(BM_FairQueueTakeAndDrop)->ThreadRange(1, 8)->UseRealTime();

struct LockedCount {
  std::mutex mu;
  std::size_t in_use = 0;
};

void BM_LockedCounterTakeAndDrop(benchmark::State& state) {
  static LockedCount count;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(count.mu);
      benchmark::DoNotOptimize(++count.in_use);
    }
    std::lock_guard<std::mutex> lock(count.mu);
    --count.in_use;
  }
}
BENCHMARK(BM_LockedCounterTakeAndDrop)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
