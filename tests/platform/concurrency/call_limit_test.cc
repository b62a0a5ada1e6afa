// The bound on calls in flight: places are given in order, never beyond the bound, and a
// caller whose deadline passes gives up without taking a place.

#include "platform/concurrency/call_limit.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each caller takes a place, holds it for `hold`, and records how many were held at once.
TEST(CallLimitTest, NeverMoreThanItsPlacesAndEveryCallerServedInTime) {
  asio::io_context ioc;
  CallLimit limit(3);
  int held = 0, most = 0, served = 0, refused = 0;
  std::vector<int> order;
  auto caller = [&](int id) -> asio::awaitable<void> {
    CallLimit::Permit p = co_await limit.Acquire(Clock::now() + 5s);
    if (!p) {
      ++refused;
      co_return;
    }
    order.push_back(id);
    most = std::max(most, ++held);
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    --held;
    ++served;
  };
  for (int i = 0; i < 10; ++i) asio::co_spawn(ioc, caller(i), asio::detached);
  ioc.run_for(10s);
  EXPECT_EQ(served, 10);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(most, 3);
  std::vector<int> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(order, expected);  // first come, first served
  EXPECT_EQ(limit.in_use(), 0u);
  EXPECT_EQ(limit.waiting(), 0u);
}

TEST(CallLimitTest, DeadlinePassingGivesUpWithoutAPlace) {
  asio::io_context ioc;
  CallLimit limit(1);
  bool first = false, second = true;
  Clock::duration waited{};
  std::optional<CallLimit::Permit> keep;
  auto holder = [&]() -> asio::awaitable<void> {
    CallLimit::Permit p = co_await limit.Acquire(Clock::now() + 1s);
    first = static_cast<bool>(p);
    keep = std::move(p);  // never given back during the test
  };
  auto late = [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    CallLimit::Permit p = co_await limit.Acquire(start + 100ms);
    waited = Clock::now() - start;
    second = static_cast<bool>(p);
  };
  asio::co_spawn(ioc, holder(), asio::detached);
  asio::co_spawn(ioc, late(), asio::detached);
  ioc.run_for(5s);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_GE(waited, 100ms);
  EXPECT_EQ(limit.waiting(), 0u);
  EXPECT_EQ(limit.in_use(), 1u);
  keep.reset();
  EXPECT_EQ(limit.in_use(), 0u);
}

}  // namespace
}  // namespace platform
