// ExpiringCache maps byte-string keys to values of type V, each with an
// expiry time, and holds at most `capacity` entries in least-recently-used
// order. It knows nothing about what its keys or values mean.
//
// Expiry. Every entry carries the time at which it was stored plus the
// time-to-live given to Set, at nanosecond resolution, read from the clock in
// Options (the wall clock by default). An entry has expired once its expiry
// lies before the current time. Get returns expired entries too: the caller
// decides what to do with them (typically Delete and fetch anew). A lookup
// never extends an entry's life. Expired entries that nobody deletes stay
// until an eviction sweep takes them.
//
// Eviction. Each entry weighs 1. When a Set brings the number of entries above
// the capacity, one sweep removes up to 500 entries starting from the least
// recently used; with no more than 500 entries in the cache the sweep empties
// it, the new entry included. A capacity of zero or less therefore keeps
// nothing: every Set is swept away at once.
//
// Recency. A Set places its entry at the most-recently-used end. A Get that
// finds an unexpired entry adds one to that entry's lookup count; at the third
// such lookup the entry moves to the most-recently-used end and its count
// restarts. Expired lookups do not count.
//
// Thread-safety. All methods may be called concurrently. Entries live in 16
// shards chosen by the low four bits of the 32-bit FNV-1a hash of the key;
// each shard has a reader-writer lock (striped_shared_mutex.h: readers on different
// threads share no cache line), and Get takes only its shard's read
// lock (the lookup count is atomic, one fetch-and-add per hit). Recency order, the entry count
// check and sweeps are maintained synchronously, not by a background task, under one recency lock
// that a caller takes only after releasing its shard lock: Set, Delete and every third unexpired
// Get of an entry take it briefly (a refresh of the entry that is already the most recently used
// skips the lock: moving it to the end it holds would change nothing), and a sweep holds it while
// it removes its batch from the shards under their write locks. Lock order is therefore recency ->
// shard, never shard -> recency. No call ever waits on a queue, and the outcome of a sequence of
// calls made from one thread is deterministic. Between a Set's store and its recency step another
// thread may observe the count briefly above the capacity.
#ifndef SCOPEGATE_PLATFORM_CONCURRENCY_CACHE_H_
#define SCOPEGATE_PLATFORM_CONCURRENCY_CACHE_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/concurrency/striped_shared_mutex.h"

namespace platform {

// A 32-bit hash of the bytes of `data`: FNV-1a's step taken over 8-byte words, then mixed so
// that the low bits alone spread keys evenly.
uint32_t Fnv1a32(std::string_view data);

template <class V>
class ExpiringCache {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  static constexpr size_t kShards = 16;
  static constexpr size_t kSweepBatch = 500;
  static constexpr uint32_t kLookupsPerRefresh = 3;

  struct Options {
    // Most entries kept; zero or less keeps none.
    int64_t capacity = 0;
    // Source of the current time; an empty function means the wall clock.
    std::function<TimePoint()> now;
  };

  // A copy of a stored entry, as Get hands it out.
  struct Entry {
    V value;
    TimePoint expiry;
    // True when the expiry lies before `now`.
    bool Expired(TimePoint now) const { return expiry < now; }
  };

  explicit ExpiringCache(Options options)
      : capacity_(options.capacity), now_(std::move(options.now)) {
    if (!now_) now_ = [] { return Clock::now(); };
  }
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // Returns a copy of the entry stored under `key`, expired or not, or
  // nothing. An unexpired hit counts towards the entry's recency refresh.
  std::optional<Entry> Get(std::string_view key) { return Get(key, now_()); }
  // Get, with `now` the current time by the cache's clock, read by the caller.
  std::optional<Entry> Get(std::string_view key, TimePoint now);

  // Stores `value` under `key`, replacing any entry there, to expire `ttl`
  // after the current time (saturating at the clock's range). A `ttl` of zero
  // or less stores an entry that has already expired. May run an eviction
  // sweep before returning.
  void Set(std::string_view key, V value, std::chrono::nanoseconds ttl);

  // Removes the entry under `key`, if any.
  void Delete(std::string_view key);

  // Number of entries held, expired ones included.
  size_t Size() const { return static_cast<size_t>(count_.load(std::memory_order_relaxed)); }

  // Number of entries eviction sweeps have removed so far.
  uint64_t Evictions() const { return evictions_.load(std::memory_order_relaxed); }

  // The current time by the cache's clock.
  TimePoint Now() const { return now_(); }

 private:
  struct Node;
  using RecencyList = std::list<std::shared_ptr<Node>>;

  struct Node {
    Node(std::string_view k, V v, TimePoint e, size_t s)
        : key(k), value(std::move(v)), expiry(e), shard(s) {}
    const std::string key;
    const V value;
    const TimePoint expiry;
    const size_t shard;
    // Unexpired lookups since the entry was stored; updated under the shard's
    // read lock. Every kLookupsPerRefresh-th one refreshes, so the count
    // restarts in effect at each refresh (64 bits never wrap in practice).
    // On a cache line of its own: the fields above, which every lookup reads, then stay
    // in every core's cache while lookups on other cores move this one.
    alignas(64) std::atomic<uint64_t> lookups{0};
    // Guarded by recency_mu_: `linked` says `pos` is valid; `retired` says the
    // node has left its shard and must not be (re)linked.
    bool linked = false;
    bool retired = false;
    typename RecencyList::iterator pos;
  };

  struct Shard {
    mutable StripedSharedMutex mu;  // readers on different threads share no cache line
    // Keys view the node's own key.
    std::unordered_map<std::string_view, std::shared_ptr<Node>> map;
  };

  static size_t ShardOf(std::string_view key) { return Fnv1a32(key) & (kShards - 1); }
  static TimePoint AddSaturating(TimePoint t, std::chrono::nanoseconds d);

  // REQUIRES: recency_mu_ held.
  void Retire(Node& n);
  // Publishes the most recently used node; called after every change of the
  // recency list's end. REQUIRES: recency_mu_ held.
  void NoteMostRecent() {
    most_recent_.store(recency_.empty() ? nullptr : recency_.back().get(),
                       std::memory_order_release);
  }
  // REQUIRES: recency_mu_ held.
  void Sweep();

  const int64_t capacity_;
  std::function<TimePoint()> now_;
  std::array<Shard, kShards> shards_;
  std::atomic<int64_t> count_{0};
  std::atomic<uint64_t> evictions_{0};
  std::mutex recency_mu_;
  RecencyList recency_;  // front: least recently used; guarded by recency_mu_
  // recency_.back(), or null when empty; written under recency_mu_, read
  // without it by a refresh, which is then a no-op when it names the caller's
  // node (a node is alive while a Get holds it, so its address is not reused).
  std::atomic<const Node*> most_recent_{nullptr};
};

template <class V>
typename ExpiringCache<V>::TimePoint ExpiringCache<V>::AddSaturating(TimePoint t,
                                                                     std::chrono::nanoseconds d) {
  using Dur = TimePoint::duration;
  const auto base = t.time_since_epoch().count();
  const auto delta = std::chrono::duration_cast<Dur>(d).count();
  Dur::rep sum;
  if (__builtin_add_overflow(base, delta, &sum)) {
    return delta > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(Dur(sum));
}

template <class V>
std::optional<typename ExpiringCache<V>::Entry> ExpiringCache<V>::Get(std::string_view key,
                                                                      TimePoint now) {
  Shard& shard = shards_[ShardOf(key)];
  std::optional<Entry> out;
  std::shared_ptr<Node> refresh;
  {
    std::shared_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    Node& n = *it->second;
    out.emplace(Entry{n.value, n.expiry});
    if (!out->Expired(now)) {
      // Exactly one of every three concurrent counters wins the refresh.
      const uint64_t seen = n.lookups.fetch_add(1, std::memory_order_relaxed) + 1;
      if (seen % kLookupsPerRefresh == 0 && most_recent_.load(std::memory_order_acquire) != &n) {
        refresh = it->second;
      }
    }
  }
  if (refresh) {
    std::lock_guard lock(recency_mu_);
    if (refresh->linked) {
      recency_.splice(recency_.end(), recency_, refresh->pos);
      NoteMostRecent();
    }
  }
  return out;
}

template <class V>
void ExpiringCache<V>::Set(std::string_view key, V value, std::chrono::nanoseconds ttl) {
  const TimePoint now = now_();
  // A non-positive ttl must read as expired even when the clock has not moved.
  const TimePoint expiry =
      AddSaturating(now, ttl > ttl.zero() ? ttl : std::chrono::nanoseconds(-1));
  const size_t index = ShardOf(key);
  auto node = std::make_shared<Node>(key, std::move(value), expiry, index);
  std::shared_ptr<Node> old;
  Shard& shard = shards_[index];
  {
    std::unique_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it != shard.map.end()) {
      old = std::move(it->second);
      shard.map.erase(it);
    } else {
      count_.fetch_add(1, std::memory_order_relaxed);
    }
    shard.map.emplace(std::string_view(node->key), node);
  }
  std::lock_guard lock(recency_mu_);
  if (old) Retire(*old);
  if (!node->retired) {
    node->pos = recency_.insert(recency_.end(), node);
    node->linked = true;
  }
  if (count_.load(std::memory_order_relaxed) > capacity_) Sweep();
  NoteMostRecent();
}

template <class V>
void ExpiringCache<V>::Delete(std::string_view key) {
  Shard& shard = shards_[ShardOf(key)];
  std::shared_ptr<Node> old;
  {
    std::unique_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return;
    old = std::move(it->second);
    shard.map.erase(it);
    count_.fetch_sub(1, std::memory_order_relaxed);
  }
  std::lock_guard lock(recency_mu_);
  Retire(*old);
  NoteMostRecent();
}

template <class V>
void ExpiringCache<V>::Retire(Node& n) {
  n.retired = true;
  if (n.linked) {
    n.linked = false;
    recency_.erase(n.pos);  // the caller holds another reference to `n`
  }
}

template <class V>
void ExpiringCache<V>::Sweep() {
  // Take the batch out of recency order first, then visit each shard once.
  std::vector<std::shared_ptr<Node>> batch;
  batch.reserve(std::min(kSweepBatch, recency_.size()));
  while (batch.size() < kSweepBatch && !recency_.empty()) {
    std::shared_ptr<Node> n = std::move(recency_.front());
    recency_.pop_front();
    n->linked = false;
    n->retired = true;
    batch.push_back(std::move(n));
  }
  for (size_t s = 0; s < kShards; ++s) {
    bool any = false;
    for (const auto& n : batch) any = any || n->shard == s;
    if (!any) continue;
    std::unique_lock lock(shards_[s].mu);
    for (const auto& n : batch) {
      if (n->shard != s) continue;
      auto it = shards_[s].map.find(n->key);
      // A node may already have left its shard (replaced or deleted by a call
      // now waiting for the recency lock); then the shard holds another node
      // or none, and it is not ours to remove.
      if (it != shards_[s].map.end() && it->second == n) {
        shards_[s].map.erase(it);
        count_.fetch_sub(1, std::memory_order_relaxed);
        evictions_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CONCURRENCY_CACHE_H_
