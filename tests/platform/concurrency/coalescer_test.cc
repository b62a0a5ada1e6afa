#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/concurrency/coalescer.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

struct Outcome {
  int code = 0;
  std::string project;
  bool operator==(const Outcome&) const = default;
};

// Polls `done` every millisecond, for at most ten seconds, so that a broken
// coalescer fails the test instead of hanging it.
awaitable<void> WaitUntil(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 10000 && !done(); ++i) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(use_awaitable);
  }
}

// Runs `ioc` on `n` threads until its work is done; the minute's bound turns a
// waiter that is never released into a failed expectation rather than a hang.
void RunOnThreads(asio::io_context& ioc, int n) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&] { ioc.run_for(std::chrono::minutes(1)); });
  for (auto& t : threads) t.join();
}

// `callers` coroutines call Do with `key`; the operation returns `result` once
// all the others have joined. Returns what each caller received.
std::vector<std::optional<Outcome>> Burst(Coalescer<Outcome>& c, const std::string& key,
                                          int callers, Outcome result, std::atomic<int>& calls) {
  asio::io_context ioc;
  std::vector<std::optional<Outcome>> got(callers);
  for (int i = 0; i < callers; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> awaitable<void> {
          got[i] = co_await c.Do(key, [&]() -> awaitable<Outcome> {
            ++calls;
            co_await WaitUntil([&] { return c.Waiters(key) == size_t(callers - 1); });
            co_return result;
          });
        },
        asio::detached);
  }
  RunOnThreads(ioc, 4);
  return got;
}

TEST(CoalescerTest, ConcurrentCallersShareOneRun) {
  Coalescer<Outcome> c;
  std::atomic<int> calls{0};
  auto got = Burst(c, "key", 100, {200, "p1"}, calls);
  EXPECT_EQ(calls, 1);
  for (const auto& g : got) EXPECT_EQ(g, (Outcome{200, "p1"}));
  EXPECT_EQ(c.InFlight(), 0u);
}

TEST(CoalescerTest, ErrorValueReleasesEveryoneAndNextCallRunsAnew) {
  Coalescer<Outcome> c;
  std::atomic<int> calls{0};
  auto got = Burst(c, "key", 10, {401, ""}, calls);
  EXPECT_EQ(calls, 1);
  for (const auto& g : got) EXPECT_EQ(g, (Outcome{401, ""}));
  EXPECT_EQ(c.InFlight(), 0u);

  // Nothing is remembered: the next call runs the operation again.
  got = Burst(c, "key", 1, {200, "p2"}, calls);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(got[0], (Outcome{200, "p2"}));
}

TEST(CoalescerTest, DifferentKeysRunSeparately) {
  Coalescer<Outcome> c;
  asio::io_context ioc;
  std::atomic<int> started{0};
  std::atomic<bool> all_in{false};  // latched: records leave the table as runs end
  const std::vector<std::string> keys = {"a", "b", std::string("a\0", 2)};
  std::vector<std::optional<Outcome>> got(keys.size() * 5);
  for (size_t i = 0; i < got.size(); ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> awaitable<void> {
          const std::string& key = keys[i % keys.size()];
          got[i] = co_await c.Do(key, [&]() -> awaitable<Outcome> {
            ++started;
            // Every key's run must be under way at once (none waits on
            // another), and every other caller has joined one of them.
            co_await WaitUntil([&] {
              size_t joined = 0;
              for (const auto& k : keys) joined += c.Waiters(k);
              if (started == int(keys.size()) && joined == got.size() - keys.size()) all_in = true;
              return all_in.load();
            });
            co_return Outcome{200, key};
          });
        },
        asio::detached);
  }
  RunOnThreads(ioc, 4);
  EXPECT_EQ(started, int(keys.size()));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], (Outcome{200, keys[i % keys.size()]})) << i;
  }
}

TEST(CoalescerTest, ThrowingOperationReleasesEveryoneWithItsException) {
  Coalescer<Outcome> c;
  asio::io_context ioc;
  std::atomic<int> calls{0}, caught{0};
  constexpr int kCallers = 20;
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          try {
            co_await c.Do("key", [&]() -> awaitable<Outcome> {
              ++calls;
              co_await WaitUntil([&] { return c.Waiters("key") == kCallers - 1; });
              throw std::runtime_error("exchange broke");
            });
          } catch (const std::runtime_error& e) {
            if (std::string(e.what()) == "exchange broke") ++caught;
          }
        },
        asio::detached);
  }
  RunOnThreads(ioc, 4);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(caught, kCallers);
  EXPECT_EQ(c.InFlight(), 0u);
}

TEST(CoalescerTest, JoinerResumesOnItsOwnExecutor) {
  Coalescer<Outcome> c;
  asio::io_context leader_ioc, joiner_ioc;
  std::thread::id leader_thread, joiner_thread, leader_resumed, joiner_resumed;
  std::optional<Outcome> joiner_got;
  asio::co_spawn(
      leader_ioc,
      [&]() -> awaitable<void> {
        co_await c.Do("key", [&]() -> awaitable<Outcome> {
          co_await WaitUntil([&] { return c.Waiters("key") == 1; });
          co_return Outcome{200, "p"};
        });
        leader_resumed = std::this_thread::get_id();
      },
      asio::detached);
  std::thread lt([&] {
    leader_thread = std::this_thread::get_id();
    leader_ioc.run();
  });
  // The joiner starts only once the leader's run is under way.
  while (c.InFlight() == 0) std::this_thread::yield();
  asio::co_spawn(
      joiner_ioc,
      [&]() -> awaitable<void> {
        joiner_got = co_await c.Do("key", []() -> awaitable<Outcome> {
          co_return Outcome{500, "joiner ran its own operation"};
        });
        joiner_resumed = std::this_thread::get_id();
      },
      asio::detached);
  std::thread jt([&] {
    joiner_thread = std::this_thread::get_id();
    joiner_ioc.run();
  });
  lt.join();
  jt.join();
  EXPECT_EQ(joiner_got, (Outcome{200, "p"}));
  EXPECT_EQ(leader_resumed, leader_thread);
  EXPECT_EQ(joiner_resumed, joiner_thread);
}

// When the leader's coroutine is destroyed mid-run (its io_context goes
// away), no record stays behind and no joiner is left suspended for ever.
TEST(CoalescerTest, DestroyedLeaderLeavesNoStrandedJoiner) {
  Coalescer<Outcome> c;
  std::atomic<int> alive{0};
  struct Alive {
    std::atomic<int>* n;
    explicit Alive(std::atomic<int>* p) : n(p) { ++*n; }
    ~Alive() { --*n; }
  };
  constexpr int kJoiners = 5;
  {
    asio::io_context ioc;
    auto never = std::make_shared<asio::steady_timer>(ioc, std::chrono::hours(1));
    for (int i = 0; i <= kJoiners; ++i) {
      asio::co_spawn(
          ioc,
          [&, never]() -> awaitable<void> {
            Alive a(&alive);
            Coalescer<Outcome>::Operation op = [never]() -> awaitable<Outcome> {
              co_await never->async_wait(use_awaitable);
              co_return Outcome{200, "unreachable"};
            };
            co_await c.Do("key", std::move(op));
          },
          asio::detached);
    }
    while (c.Waiters("key") < kJoiners) ioc.run_one();
    ioc.poll();  // let every joiner park
    EXPECT_EQ(alive, kJoiners + 1);
    EXPECT_EQ(c.InFlight(), 1u);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(c.InFlight(), 0u);
}

}  // namespace
}  // namespace platform
