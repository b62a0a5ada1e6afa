// FairQueue: a bound on the operations in flight, shared by every serving thread, with the
// callers over the bound waiting in one first-come queue per key, the keys served in turn.
//
// Each caller names a key (a tenant, for example). While fewer than `places` Places are
// held, Acquire hands one out at once. Beyond that the caller waits at the back of its key's
// queue, and a dropped Place passes to a waiter chosen in rounds: in each round every key
// with waiters gets one place, in the order its waiters came. A key's n-th waiter belongs to
// the n-th round from the one being served when it came (start-time fair queuing with a cost
// of one per caller), so a key that had nobody waiting joins the current round: a key with
// one waiter is served before another key's second, whatever the order they came in, and a
// caller waits for at most one place per other key with waiters. A key's queue holds at most
// `queued_per_key` waiters; a caller beyond that is refused at once. A waiting caller whose
// cancellation slot fires is taken out of its queue at once and holds nothing. Waiting has
// no time limit of its own.
//
// Cost: the free places are kept in shards, one per thread (folded onto kShards), each on a
// cache line of its own: when a place is free in the caller's shard and nobody waits,
// Acquire is two loads and a compare-and-swap on that shard, and dropping a Place an atomic
// addition to the dropping thread's shard and a load, so that threads serving requests at
// once do not pass one counter's cache line between them. A thread whose shard is empty
// takes a free place from another's; the mutex is taken only when no shard has one. Memory:
// one small record per waiter and per key that has waiters, so bounded by the number of
// waiting callers.
//
// Waking a waiter never blocks the thread that drops a Place: the wake-up is posted to the
// waiter's executor, where the waiter resumes.
//
// Thread-safety: Acquire may be called from any number of threads at once; a Place may be
// dropped on any thread. The queue must outlive every Place and every Acquire in flight.

#ifndef SCOPEGATE_PLATFORM_CONCURRENCY_FAIR_QUEUE_H_
#define SCOPEGATE_PLATFORM_CONCURRENCY_FAIR_QUEUE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace platform {

class FairQueue {
 public:
  // Holds one place while it lives; an empty Place holds none.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { Release(); }
    explicit operator bool() const { return queue_ != nullptr; }

    // Gives the place up now (to the next waiter in turn, if any); the Place is then empty.
    void Release();

   private:
    friend class FairQueue;
    explicit Place(FairQueue* queue) : queue_(queue) {}
    FairQueue* queue_ = nullptr;
  };

  enum class Outcome {
    kPlaced,     // the Admission holds a place
    kRefused,    // the key's queue was full
    kCancelled,  // the caller's cancellation slot fired while it waited
  };

  struct Admission {
    Outcome outcome = Outcome::kCancelled;
    Place place;                       // held when outcome == kPlaced
    bool waited = false;               // the caller went through its key's queue
    std::chrono::nanoseconds wait{0};  // how long it waited (0 when it did not)
  };

  // REQUIRES: places >= 1.
  FairQueue(std::size_t places, std::size_t queued_per_key);
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;
  ~FairQueue();  // REQUIRES: no Place held, no Acquire in flight

  // A place when one is free and nobody waits (the common case, decided without a lock or
  // a coroutine); an empty Place otherwise, and Acquire must be awaited.
  Place TryAcquire();

  // Completes with a place, with a refusal when `key`'s queue is full, or with kCancelled
  // when `cancel` emits a cancellation while the caller waits (it is then out of the queue).
  // Resumes on the caller's executor. REQUIRES: that executor runs one handler at a time (an
  // io_context run by one thread, or a strand), as the wake-up is posted to it.
  boost::asio::awaitable<Admission> Acquire(std::string_view key,
                                            boost::asio::cancellation_slot cancel = {});

  std::size_t places() const { return places_; }
  std::size_t queued_per_key() const { return queued_per_key_; }
  // Places held now, and callers waiting (for figures and tests; each a snapshot).
  std::size_t in_use() const;
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  struct Waiter;
  struct Key {
    std::list<std::shared_ptr<Waiter>> waiters;  // first come first
    uint64_t last_round = 0;                     // the round of the last waiter queued
  };
  // A key's first waiter, by when it is due: its round, then its arrival.
  using Turn = std::pair<uint64_t, uint64_t>;

  // Takes a free place with no regard to waiters; false when none is free.
  bool TakeFree();
  void Free();
  // Hands free places to waiters in turn while both exist. REQUIRES: mu_ held.
  void GrantLocked();
  // Takes `w` out of its key's queue. REQUIRES: mu_ held, w queued.
  void RemoveLocked(Waiter& w);
  // Enters `key`'s first waiter in turns_. REQUIRES: mu_ held, the key has waiters.
  void ScheduleLocked(Key& key);

  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::atomic<long> free{0};  // places free in this shard
  };

  const std::size_t places_;
  const std::size_t queued_per_key_;
  // The free places, `places_` in all at the start, dealt over the shards.
  std::unique_ptr<Shard[]> shards_;
  // Waiters queued; only changed under mu_, read without it by the fast paths.
  alignas(64) std::atomic<std::size_t> waiting_{0};
  std::mutex mu_;
  // The rest is guarded by mu_.
  std::unordered_map<std::string, Key> keys_;  // the keys that have waiters
  std::map<Turn, Key*> turns_;                 // each such key by its first waiter, next first
  uint64_t round_ = 0;                         // the round of the waiter served last
  uint64_t arrivals_ = 0;                      // waiters queued so far
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CONCURRENCY_FAIR_QUEUE_H_
