// A burst of callers with the same new credentials: 1,000 coroutines on an
// io_context run by every core ask for one new key through the coalescer and
// the cache, as the service's validation step does. Exactly one exchange must
// happen per burst; the figure is the time to serve the whole burst.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/concurrency/cache.h"
#include "platform/concurrency/coalescer.h"

namespace {

namespace asio = boost::asio;

constexpr int kCallers = 1000;

struct Runtime {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  Runtime() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Runtime() {
    work.reset();
    for (auto& t : threads) t.join();
  }
};

// state.range(0): the exchange's latency in microseconds (0: one yield).
void BM_ColdCredentialsBurst(benchmark::State& state) {
  Runtime rt;
  platform::ExpiringCache<std::string> cache({10000, nullptr});
  platform::Coalescer<std::string> group;
  const auto latency = std::chrono::microseconds(state.range(0));
  std::atomic<int64_t> exchanges{0}, runs{0};
  int64_t bursts = 0;
  for (auto _ : state) {
    const std::string key = "burst-credentials-" + std::to_string(bursts++);
    std::latch done(kCallers);
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          rt.ioc,
          [&]() -> asio::awaitable<void> {
            platform::Coalescer<std::string>::Operation validate =
                [&]() -> asio::awaitable<std::string> {
              ++runs;
              if (auto e = cache.Get(key); e && !e->Expired(cache.Now())) co_return e->value;
              ++exchanges;
              if (latency.count() > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor, latency);
                co_await t.async_wait(asio::use_awaitable);
              } else {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              }
              cache.Set(key, "project", std::chrono::seconds(300));
              co_return "project";
            };
            std::string project = co_await group.Do(key, std::move(validate));
            benchmark::DoNotOptimize(project);
            done.count_down();
          },
          asio::detached);
    }
    done.wait();  // the benchmark thread is not an io_context thread
  }
  if (exchanges != bursts) {
    state.SkipWithError("more than one exchange in a burst");
  }
  state.counters["exchanges_per_burst"] = double(exchanges) / double(bursts);
  state.counters["runs_per_burst"] = double(runs) / double(bursts);
  state.SetItemsProcessed(state.iterations() * kCallers);
}

BENCHMARK(BM_ColdCredentialsBurst)->Arg(0)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
