// Replays every seed of the fuzz corpus through the fuzz target's checks, so
// an input that once broke an invariant stays fixed without running the
// fuzzer.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/fuzz/invariants.h"

#ifndef SCOPEGATE_FUZZ_CORPUS
#error "SCOPEGATE_FUZZ_CORPUS must name the fuzz corpus folder"
#endif

namespace scopegate {
namespace {

TEST(AdjustCorpusTest, EverySeedKeepsTheInvariants) {
  const std::filesystem::path dir(SCOPEGATE_FUZZ_CORPUS);
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int seeds = 0, accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string query((std::istreambuf_iterator<char>(in)), {});
    ++seeds;
    EXPECT_EQ(testing::CheckInvariants(query), "") << entry.path() << ": " << query;
    // The all-projects scope accepts exactly what the parser accepts.
    const bool parsed = querylang::Parse(query).has_value();
    EXPECT_EQ(ExpressionAdjuster("").Adjust(query).has_value(), parsed) << entry.path();
    accepted += parsed;
  }
  // A corpus of rejected inputs only would check no invariant at all.
  EXPECT_GT(seeds, 0);
  EXPECT_GT(accepted, seeds / 4) << accepted << " of " << seeds << " seeds parse";
}

}  // namespace
}  // namespace scopegate
