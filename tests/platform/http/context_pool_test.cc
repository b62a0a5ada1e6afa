#include "platform/http/context_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/http/dealing.h"

namespace platform {
namespace {

// The index of the context Next deals to.
size_t Dealt(ContextPool& pool) {
  boost::asio::io_context& next = pool.Next();
  for (size_t i = 0; i < pool.size(); ++i) {
    if (&pool.context(i) == &next) return i;
  }
  ADD_FAILURE() << "Next gave a context of no pool";
  return pool.size();
}

// Opens `n` connections, each where Next deals it; returns where they went.
std::vector<size_t> Deal(ContextPool& pool, int n) {
  std::vector<size_t> where;
  for (int i = 0; i < n; ++i) {
    where.push_back(Dealt(pool));
    pool.Opened(pool.context(where.back()).get_executor());
  }
  return where;
}

TEST(ContextPoolDealing, FillsAContextBeforeTheNextThenSpreads) {
  ContextPool pool(3);
  const long fill = kMinFill;
  std::vector<size_t> want;
  for (size_t c = 0; c < 3; ++c) want.insert(want.end(), fill, c);
  // Every context serves `fill`: the fewest, lowest first, in turn.
  want.insert(want.end(), {0, 1, 2, 0});
  EXPECT_EQ(Deal(pool, static_cast<int>(want.size())), want);
}

TEST(ContextPoolDealing, AClosedConnectionMakesRoomWhereItWas) {
  ContextPool pool(2);
  Deal(pool, static_cast<int>(2 * kMinFill));
  // The second context ends one of its connections: it now serves the fewest.
  pool.Closed(pool.context(1).get_executor());
  EXPECT_EQ(Dealt(pool), 1u);
  // The first ends all of its: it is below the fill again and comes first.
  for (long i = 0; i < kMinFill; ++i) {
    pool.Closed(pool.context(0).get_executor());
  }
  EXPECT_EQ(Deal(pool, static_cast<int>(kMinFill)), std::vector<size_t>(kMinFill, 0));
}

TEST(ContextPoolDealing, OneContextTakesEverything) {
  ContextPool pool(1);
  EXPECT_EQ(Deal(pool, 10), std::vector<size_t>(10, 0));
}

}  // namespace
}  // namespace platform
