#include "platform/concurrency/fair_queue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Outcome = FairQueue::Outcome;

// Runs `ioc` until nothing is ready, without waiting for timers.
void Settle(asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

// Callers that acquire on one io_context and note the order in which they are placed; each
// keeps its place until the test drops it.
struct Callers {
  explicit Callers(FairQueue& queue) : q(queue) {}
  FairQueue& q;
  asio::io_context ioc;
  std::vector<std::string> placed;  // names, in the order they got a place
  std::vector<std::unique_ptr<FairQueue::Admission>> held;
  std::vector<Outcome> outcomes;

  void Add(const std::string& key, const std::string& name, asio::cancellation_slot cancel = {}) {
    asio::co_spawn(
        ioc,
        [this, key, name, cancel]() -> awaitable<void> {
          auto a = std::make_unique<FairQueue::Admission>(co_await q.Acquire(key, cancel));
          outcomes.push_back(a->outcome);
          if (a->outcome == Outcome::kPlaced) {
            placed.push_back(name);
            held.push_back(std::move(a));
          }
        },
        asio::detached);
    Settle(ioc);
  }
  // Drops the oldest place held and lets the next caller run.
  void DropOldest() {
    ASSERT_FALSE(held.empty());
    held.erase(held.begin());
    Settle(ioc);
  }
};

TEST(FairQueueTest, FreePlacesAreTakenAtOnceAndTheBoundHolds) {
  FairQueue q(2, 10);
  FairQueue::Place a = q.TryAcquire();
  FairQueue::Place b = q.TryAcquire();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(q.TryAcquire());
  EXPECT_EQ(q.in_use(), 2u);
  a.Release();
  EXPECT_FALSE(a);
  EXPECT_EQ(q.in_use(), 1u);
  FairQueue::Place c = q.TryAcquire();
  EXPECT_TRUE(c);
}

TEST(FairQueueTest, KeysAreServedInTurnWhateverTheOrderTheyCameIn) {
  FairQueue q(1, 100);
  Callers c(q);
  c.Add("flood", "first");
  // The flood queues five callers before the other keys queue one each.
  for (int i = 1; i <= 5; ++i) c.Add("flood", "f" + std::to_string(i));
  c.Add("light", "l1");
  c.Add("", "all");  // the empty key is a key like the others
  c.Add("light", "l2");
  EXPECT_EQ(q.waiting(), 8u);
  for (int i = 0; i < 8; ++i) c.DropOldest();
  EXPECT_EQ(c.placed,
            (std::vector<std::string>{"first", "f1", "l1", "all", "f2", "l2", "f3", "f4", "f5"}));
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_EQ(q.in_use(), 1u);
  // A newcomer does not overtake the callers that wait: with a place held and a waiter, it
  // queues too.
  c.Add("flood", "f6");
  c.Add("light", "l3");
  c.DropOldest();
  EXPECT_EQ(c.placed.back(), "f6");
}

// A key that had nobody waiting joins the round being served: it goes before the second
// waiter of every key that waits already, not behind all of them.
TEST(FairQueueTest, AKeyThatStartsWaitingJoinsTheCurrentRound) {
  FairQueue q(1, 100);
  Callers c(q);
  c.Add("a", "first");
  for (int i = 1; i <= 3; ++i) c.Add("a", "a" + std::to_string(i));
  for (int i = 1; i <= 3; ++i) c.Add("c", "c" + std::to_string(i));
  c.DropOldest();
  c.DropOldest();
  c.Add("b", "b1");
  for (int i = 0; i < 5; ++i) c.DropOldest();
  EXPECT_EQ(c.placed,
            (std::vector<std::string>{"first", "a1", "c1", "b1", "a2", "c2", "a3", "c3"}));
  // A waiter that leaves from the head of its key's queue leaves its key the turn of the
  // next waiter, a round later: d, queued after both, goes first.
  asio::cancellation_signal leave;
  c.Add("a", "a4", leave.slot());
  c.Add("a", "a5");
  c.Add("d", "d1");
  EXPECT_EQ(q.waiting(), 3u);
  leave.emit(asio::cancellation_type::terminal);
  Settle(c.ioc);
  c.DropOldest();
  c.DropOldest();
  EXPECT_EQ(c.placed.back(), "a5");
  EXPECT_EQ(c.placed[c.placed.size() - 2], "d1");
  EXPECT_EQ(q.waiting(), 0u);
}

TEST(FairQueueTest, ACallerBeyondItsKeysQueueBoundIsRefusedOthersStillQueue) {
  FairQueue q(1, 2);
  Callers c(q);
  c.Add("a", "held");
  c.Add("a", "a1");
  c.Add("a", "a2");
  c.Add("a", "a3");  // the third in a's queue
  c.Add("b", "b1");
  EXPECT_EQ(c.outcomes, (std::vector<Outcome>{Outcome::kPlaced, Outcome::kRefused}));
  EXPECT_EQ(q.waiting(), 3u);
  // No queue at all: every caller over the bound is refused.
  FairQueue none(1, 0);
  Callers d(none);
  d.Add("a", "held");
  d.Add("a", "a1");
  EXPECT_EQ(d.outcomes, (std::vector<Outcome>{Outcome::kPlaced, Outcome::kRefused}));
  EXPECT_EQ(none.waiting(), 0u);
}

TEST(FairQueueTest, ACallerThatLeavesIsOutOfItsQueueAtOnceAndTheNextOneGetsThePlace) {
  FairQueue q(1, 1);
  Callers c(q);
  asio::cancellation_signal leave;
  c.Add("a", "held");
  c.Add("a", "leaver", leave.slot());
  EXPECT_EQ(q.waiting(), 1u);
  leave.emit(asio::cancellation_type::terminal);
  Settle(c.ioc);
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_EQ(c.outcomes.back(), Outcome::kCancelled);
  // Its place in a's queue is free again, and the place it never got goes to the next.
  c.Add("a", "a2");
  EXPECT_EQ(q.waiting(), 1u);
  c.DropOldest();
  EXPECT_EQ(c.placed, (std::vector<std::string>{"held", "a2"}));
  EXPECT_EQ(q.in_use(), 1u);
}

TEST(FairQueueTest, AWaiterWhoseCoroutineIsDestroyedGivesItsTurnBack) {
  FairQueue q(1, 4);
  FairQueue::Place held = q.TryAcquire();
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc, [&]() -> awaitable<void> { (void)co_await q.Acquire("a"); }, asio::detached);
    ioc.poll();
    EXPECT_EQ(q.waiting(), 1u);
  }  // the context goes, with the waiting coroutine's frame
  EXPECT_EQ(q.waiting(), 0u);
  held.Release();
  EXPECT_EQ(q.in_use(), 0u);
}

// Serving threads, each with its own io_context, share one queue: the bound is never
// exceeded, every caller is placed or has left, and nothing is left held or queued, also
// when callers leave while places change hands on other threads.
TEST(FairQueueTest, ThreadsWithTheirOwnContextsShareTheBound) {
  constexpr int kThreads = 4, kCallersPerThread = 200, kPlaces = 3;
  FairQueue q(kPlaces, 1000);
  std::atomic<int> inside{0}, most{0}, placed{0}, left{0};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int t = 0; t < kThreads; ++t) {
    contexts.push_back(std::make_unique<asio::io_context>());
    for (int i = 0; i < kCallersPerThread; ++i) {
      std::string key = "k" + std::to_string((t * kCallersPerThread + i) % 7);
      asio::co_spawn(
          *contexts.back(),
          [&, key, i]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Every third caller leaves after a while, placed or not.
            auto leave = std::make_shared<asio::cancellation_signal>();
            auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::microseconds(i));
            if (i % 3 == 0) {
              timer->async_wait([leave, timer](boost::system::error_code ec) {
                if (!ec) leave->emit(asio::cancellation_type::terminal);
              });
            }
            FairQueue::Admission a = co_await q.Acquire(key, leave->slot());
            timer->cancel();
            if (a.outcome != Outcome::kPlaced) {
              if (a.outcome == Outcome::kCancelled) ++left;
              co_return;
            }
            int now = ++inside;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     std::chrono::microseconds(50));
            co_await pause.async_wait(asio::use_awaitable);
            --inside;
            ++placed;
          },
          asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (auto& ioc : contexts) {
    threads.emplace_back([&ioc] { ioc->run_for(std::chrono::minutes(1)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(placed.load() + left.load(), kThreads * kCallersPerThread);
  EXPECT_GT(left.load(), 0);
  EXPECT_LE(most.load(), kPlaces);
  EXPECT_EQ(most.load(), kPlaces);
  EXPECT_EQ(q.in_use(), 0u);
  EXPECT_EQ(q.waiting(), 0u);
}

}  // namespace
}  // namespace platform
