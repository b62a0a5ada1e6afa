#include "platform/concurrency/fair_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/concurrency/thread_ordinal.h"

namespace platform {

namespace asio = boost::asio;

// The fast paths and the queue meet on the shards and waiting_. A dropped place is first
// returned to a shard and then waiting_ is read; a caller that queues first raises waiting_
// and then looks for a free place in every shard. With both orders sequentially consistent,
// at least one of the two sees the other: no place stays free while a caller waits.

// A caller waiting for a place. Its timer is touched only on the caller's executor: the
// thread that grants the place posts the wake-up there.
struct FairQueue::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : executor(ex), timer(ex) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::any_io_executor executor;
  asio::steady_timer timer;
  // The rest is guarded by the queue's mu_.
  bool queued = false;
  bool granted = false;  // a place was handed over and is the waiter's to take
  std::string_view key;  // the map's own copy, while queued
  Turn turn{0, 0};       // its round and arrival
  std::list<std::shared_ptr<Waiter>>::iterator self;  // while queued
};

FairQueue::Place& FairQueue::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Release();
    queue_ = other.queue_;
    other.queue_ = nullptr;
  }
  return *this;
}

void FairQueue::Place::Release() {
  if (queue_ != nullptr) queue_->Free();
  queue_ = nullptr;
}

FairQueue::FairQueue(std::size_t places, std::size_t queued_per_key)
    : places_(places),
      queued_per_key_(queued_per_key),
      shards_(std::make_unique<Shard[]>(kShards)) {
  for (std::size_t i = 0; i < kShards; ++i) {
    shards_[i].free.store(static_cast<long>(places / kShards + (i < places % kShards ? 1 : 0)));
  }
}

FairQueue::~FairQueue() = default;

std::size_t FairQueue::in_use() const {
  long free = 0;
  for (std::size_t i = 0; i < kShards; ++i) free += shards_[i].free.load();
  return free >= static_cast<long>(places_) ? 0 : places_ - static_cast<std::size_t>(free);
}

bool FairQueue::TakeFree() {
  // This thread's shard first, then the others in turn from the next one.
  const std::size_t mine = ThisThreadOrdinal() % kShards;
  for (std::size_t k = 0; k < kShards; ++k) {
    std::atomic<long>& free = shards_[(mine + k) % kShards].free;
    long n = free.load();
    while (n > 0) {
      if (free.compare_exchange_weak(n, n - 1)) return true;
    }
  }
  return false;
}

FairQueue::Place FairQueue::TryAcquire() {
  if (waiting_.load() == 0 && TakeFree()) return Place(this);
  return Place();
}

void FairQueue::Free() {
  shards_[ThisThreadOrdinal() % kShards].free.fetch_add(1);
  if (waiting_.load() == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  GrantLocked();
}

void FairQueue::ScheduleLocked(Key& key) { turns_.emplace(key.waiters.front()->turn, &key); }

void FairQueue::GrantLocked() {
  while (!turns_.empty() && TakeFree()) {
    Key* key = turns_.begin()->second;
    turns_.erase(turns_.begin());
    std::shared_ptr<Waiter> next = std::move(key->waiters.front());
    key->waiters.pop_front();
    waiting_.fetch_sub(1);
    next->queued = false;
    next->granted = true;
    round_ = next->turn.first;
    if (key->waiters.empty()) {
      keys_.erase(keys_.find(std::string(next->key)));
    } else {
      ScheduleLocked(*key);
    }
    next->key = {};
    asio::any_io_executor ex = next->executor;
    asio::post(ex, [next = std::move(next)] { next->timer.cancel(); });
  }
}

void FairQueue::RemoveLocked(Waiter& w) {
  auto it = keys_.find(std::string(w.key));
  Key& key = it->second;
  const bool first = key.waiters.begin() == w.self;
  if (first) turns_.erase(w.turn);
  key.waiters.erase(w.self);
  waiting_.fetch_sub(1);
  w.queued = false;
  w.key = {};
  if (key.waiters.empty()) {
    keys_.erase(it);
  } else if (first) {
    ScheduleLocked(key);
  }
}

asio::awaitable<FairQueue::Admission> FairQueue::Acquire(std::string_view key,
                                                         asio::cancellation_slot cancel) {
  Admission admission;
  if (Place place = TryAcquire()) {
    admission.outcome = Outcome::kPlaced;
    admission.place = std::move(place);
    co_return admission;
  }
  const auto start = std::chrono::steady_clock::now();
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  bool wait = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Everyone ahead may have left since the fast path looked.
    if (turns_.empty() && TakeFree()) {
      admission.outcome = Outcome::kPlaced;
      admission.place = Place(this);
    } else {
      auto [it, fresh] = keys_.try_emplace(std::string(key));
      Key& k = it->second;
      if (k.waiters.size() >= queued_per_key_) {
        if (fresh) keys_.erase(it);
        admission.outcome = Outcome::kRefused;
      } else {
        // A key with nobody waiting joins the round being served; the next waiter of a key
        // that waits already belongs to the round after its last one.
        const uint64_t round = fresh ? round_ : std::max(round_, k.last_round + 1);
        k.last_round = round;
        waiter->turn = Turn{round, arrivals_++};
        k.waiters.push_back(waiter);
        waiter->self = std::prev(k.waiters.end());
        if (fresh) ScheduleLocked(k);
        waiter->key = it->first;
        waiter->queued = true;
        waiting_.fetch_add(1);
        // A place may have been dropped before waiting_ showed this caller.
        GrantLocked();
        wait = true;
      }
    }
  }
  if (!wait) co_return admission;

  // Leaves the queue, or gives back a place granted but not taken, however the wait ends:
  // also when the coroutine is destroyed while it waits.
  struct Leave {
    FairQueue* q;
    Waiter* w;
    bool taken = false;
    ~Leave() {
      bool give_back = false;
      {
        std::lock_guard<std::mutex> lock(q->mu_);
        if (w->queued) q->RemoveLocked(*w);
        give_back = w->granted && !taken;
      }
      if (give_back) q->Free();
    }
  } leave{this, waiter.get()};

  if (!cancel.is_connected()) cancel = (co_await asio::this_coro::cancellation_state).slot();
  co_await waiter->timer.async_wait(
      asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
  admission.waited = true;
  admission.wait = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (waiter->granted) {
      leave.taken = true;
      admission.outcome = Outcome::kPlaced;
      admission.place = Place(this);
    } else {
      admission.outcome = Outcome::kCancelled;
    }
  }
  co_return admission;
}

}  // namespace platform
