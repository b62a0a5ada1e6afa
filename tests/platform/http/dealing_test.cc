/*
 * Checks how new connections are dealt to threads, on plain counts with no sockets or event loops.
 * A fill is worked out from the number of open connections; contexts are filled up to it in index
 * order, and once all have reached it the rest spread evenly. The tests take the fill alone, then
 * whole runs of deals, then single deals with some contexts busy.
 */
#include "platform/http/dealing.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

TEST(DealingTest, FillGrowsWithTheSquareRootOfWhatIsOpen) {
  // The fill is the square root rounded up, but at least kMinFill: 64 open gives exactly 8, and 65
  // already gives 9.
  const std::vector<std::pair<long, long>> cases = {
      {1, kMinFill}, {16, kMinFill}, {17, 5}, {25, 5}, {26, 6}, {64, 8}, {65, 9}, {256, 16}};
  for (const auto& [open, fill] : cases) EXPECT_EQ(DealingFill(open), fill) << open;
}

// Where `connections` opened one after another go on `threads` idle contexts.
std::vector<long> DealAll(size_t threads, int connections) {
  std::vector<long> open(threads, 0);
  // A plain array, because std::vector<bool> packs its bits and cannot back a span of bool. Its
  // size limits `threads` to 64.
  bool flags[64] = {};  // none busy
  for (int i = 0; i < connections; ++i) {
    ++open[DealTo(open, std::span<const bool>(flags, threads))];
  }
  return open;
}

TEST(DealingTest, ALightLoadKeepsToAFewThreadsAHeavyOneSpreads) {
  struct Case {
    size_t threads;
    int connections;
    std::vector<long> want;
  };
  // With 256 on 15 threads the fill of 16 takes 240; the other 16 go round once and leave the
  // first thread with 18.
  const std::vector<Case> cases = {
      {15, 3, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {15, 16, {4, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {15, 64, {8, 8, 8, 8, 8, 8, 8, 8, 0, 0, 0, 0, 0, 0, 0}},
      {15, 256, {18, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17}},
      {4, 16, {4, 4, 4, 4}},
      {4, 64, {16, 16, 16, 16}},
      {2, 16, {8, 8}},
      {2, 256, {128, 128}},
      {1, 10, {10}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DealAll(c.threads, c.connections), c.want)
        << c.connections << " connections on " << c.threads << " threads";
  }
}

// At a fill of 5, a busy context holding 4 is passed over for an idle one, while a busy one
// holding 2 still gets the connection.
TEST(DealingTest, ABusyContextTakesNoMoreThanTheLeastFill) {
  struct Case {
    std::vector<long> open;
    std::vector<int> busy;
    size_t want;
  };
  // 16 open: the next one makes 17, a fill of 5.
  const std::vector<Case> cases = {
      {{4, 4, 4, 4}, {0, 0, 0, 0}, 0},
      {{4, 4, 4, 4}, {1, 0, 0, 0}, 1},
      {{4, 4, 4, 4}, {1, 1, 0, 0}, 2},
      {{4, 4, 4, 4}, {1, 1, 1, 1}, 0},  // all busy: the fewest, the first of equals
      {{5, 3, 4, 4}, {1, 1, 1, 1}, 1},  // below the least fill, busy or not
      {{2, 0, 0, 0}, {1, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    bool busy[8] = {};
    for (size_t i = 0; i < c.busy.size(); ++i) busy[i] = c.busy[i] != 0;
    EXPECT_EQ(DealTo(c.open, std::span<const bool>(busy, c.open.size())), c.want);
  }
}

}  // namespace
}  // namespace platform
