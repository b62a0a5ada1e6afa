// The cost of recording a figure on the request path, alone and with two
// threads recording at once (the contention a 2-core server sees), and the
// cost of one scrape of the service's metrics.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "cmd/scopegate/metrics.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/histogram.h"

namespace {

platform::Counter shared_counter;

void BM_CounterIncrement(benchmark::State& state) {
  for (auto _ : state) shared_counter.Increment();
}
BENCHMARK(BM_CounterIncrement)->Threads(1)->Threads(2);

constexpr double kBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                              0.5,    1,     2.5,    5,     10,   30,    60,   120, 300};
platform::Histogram shared_histogram(kBounds);

void BM_HistogramObserve(benchmark::State& state) {
  double v = 0.0001;
  for (auto _ : state) {
    shared_histogram.Observe(v);
    v = v > 100 ? 0.0001 : v * 1.7;
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2);

scopegate::ServiceMetrics& Service() {
  static scopegate::ServiceMetrics* m = [] {
    auto* metrics = new scopegate::ServiceMetrics("bench");
    // The route table of a busy service: a few routes seen before the one measured.
    for (const char* r : {"/metrics", "/-/ready", "/-/healthy", "/api/v1/series", "/api/v1/labels",
                          "/api/v1/query_range"}) {
      metrics->RequestServed(r, 200, std::chrono::microseconds(1));
    }
    return metrics;
  }();
  return *m;
}

// What the server's observer records for each answered request: the route
// looked up among those seen, the status counted, the duration observed.
void BM_RequestServed(benchmark::State& state) {
  scopegate::ServiceMetrics& m = Service();
  for (auto _ : state) {
    m.RequestServed("/api/v1/query", 200, std::chrono::microseconds(300));
  }
}
BENCHMARK(BM_RequestServed)->Threads(1)->Threads(2);

void BM_Scrape(benchmark::State& state) {
  scopegate::ServiceMetrics& m = Service();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = m.Scrape();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape);

}  // namespace
