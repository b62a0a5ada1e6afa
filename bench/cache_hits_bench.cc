// Lookups of present, unexpired keys from several threads at once: the
// sharded cache against one map behind one mutex, over many keys and over a
// single hot key.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/concurrency/cache.h"

namespace {

// What the service keeps per credential: a project ID and a grant.
struct Identity {
  std::string project;
  bool all_projects = false;
};

// Also the modulus for picking keys, so indexes run from 0 to 99,999.
constexpr int kKeys = 100000;

// 32-byte keys, like digests of credentials.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> kKeyList = [] {
    std::vector<std::string> out;
    out.reserve(kKeys);
    // The fixed seed gives the same keys on every run. It must not be zero, because xorshift maps
    // zero to zero.
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < kKeys; ++i) {
      std::string k(32, '\0');
      for (char& c : k) {
        // One generator step per byte, of which the low eight bits are kept; a key can therefore
        // contain zero bytes.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.push_back(std::move(k));
    }
    return out;
  }();
  return kKeyList;
}

// Values are 31 or 32 characters long (30 plus the digits of i % 100), too long for the inline
// buffer of the common standard libraries, so copying one allocates.
Identity ValueFor(int i) {
  return {"0123456789abcdef0123456789abcd" + std::to_string(i % 100), false};
}

platform::ExpiringCache<Identity>& Cache() {
  // Allocated once and not deleted, so no destructor runs at exit.
  static auto* cache = [] {
    auto* c = new platform::ExpiringCache<Identity>({2 * kKeys, nullptr});
    // A day outlasts a run, so entries do not expire while they are being looked up.
    for (int i = 0; i < kKeys; ++i) c->Set(Keys()[i], ValueFor(i), std::chrono::hours(24));
    return c;
  }();
  return *cache;
}

// The obvious alternative: one map, one mutex, no recency.
struct LockedMap {
  std::mutex mu;
  std::unordered_map<std::string, Identity> map;
  // Returns a copy made while the lock is held, so the caller never reads the map's memory
  // unlocked.
  std::optional<Identity> Get(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
};

LockedMap& Locked() {
  static auto* m = [] {
    auto* out = new LockedMap;
    for (int i = 0; i < kKeys; ++i) out->map.emplace(Keys()[i], ValueFor(i));
    return out;
  }();
  return *m;
}

// Advances the caller's state in place; each thread keeps its own, so picking a key needs no
// synchronisation.
uint32_t Next(uint32_t& x) {
  x ^= x << 13, x ^= x >> 17, x ^= x << 5;
  return x;
}

void BM_ShardedCacheHit(benchmark::State& state) {
  auto& cache = Cache();
  const auto& keys = Keys();
  // Adding the thread index gives each thread its own sequence of keys. The tables above are
  // fetched before the loop so that building them is not timed.
  uint32_t x = 2463534242u + state.thread_index();
  for (auto _ : state) {
    auto e = cache.Get(keys[Next(x) % kKeys]);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LockedMapHit(benchmark::State& state) {
  auto& map = Locked();
  const auto& keys = Keys();
  uint32_t x = 2463534242u + state.thread_index();
  for (auto _ : state) {
    auto e = map.Get(keys[Next(x) % kKeys]);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ShardedCacheHotKey(benchmark::State& state) {
  auto& cache = Cache();
  // Every thread asks for this one key, so spreading keys over shards cannot relieve the
  // contention.
  const std::string& key = Keys()[0];
  for (auto _ : state) {
    auto e = cache.Get(key);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

// hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the thread
// ranges below valid.
const int kMaxThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_ShardedCacheHit)->DenseThreadRange(1, kMaxThreads)->UseRealTime();
BENCHMARK(BM_LockedMapHit)->DenseThreadRange(1, kMaxThreads)->UseRealTime();
BENCHMARK(BM_ShardedCacheHotKey)->DenseThreadRange(1, kMaxThreads)->UseRealTime();

}  // namespace
