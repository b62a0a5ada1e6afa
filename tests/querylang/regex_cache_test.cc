// The per-thread cache of compiled matcher patterns: hits share the compiled
// pattern, failures are never cached, and the cache stays within its bound.

#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "querylang/ast.h"
#include "querylang/regex_budget.h"
#include "querylang/regex_cache.h"

namespace querylang {
namespace {

TEST(RegexCacheTest, SecondCompileOfAPatternIsAHit) {
  auto a = CompileMatcherPattern("5..|4..").value();
  auto b = CompileMatcherPattern("5..|4..").value();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // The cached pattern is anchored like a freshly compiled one.
  EXPECT_TRUE(RE2::FullMatch("500", *b));
  EXPECT_FALSE(RE2::PartialMatch("x500", *b));
  // Matchers made by the parser's route share it too.
  auto m = LabelMatcher::Make(MatchType::kRegexNoMatch, "code", "5..|4..");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->regex, a);
  EXPECT_TRUE(m->MatchesEmpty());
}

TEST(RegexCacheTest, BadPatternsFailEveryTime) {
  const size_t before = RegexCacheSizeForTesting();
  for (int i = 0; i < 2; ++i) {
    auto re = CompileMatcherPattern("(");
    ASSERT_FALSE(re.has_value());
    EXPECT_NE(re.error().text.find("missing )"), std::string::npos) << re.error().text;
  }
  EXPECT_EQ(RegexCacheSizeForTesting(), before);
}

TEST(RegexCacheTest, StaysBoundedAndKeepsRecentlyUsedPatterns) {
  auto hot = CompileMatcherPattern("hot.*").value();
  std::shared_ptr<const RE2> first;
  for (size_t i = 0; i < 4 * kRegexCacheEntries; ++i) {
    auto re = CompileMatcherPattern("p" + std::to_string(i) + ".*").value();
    ASSERT_NE(re, nullptr);
    if (i == 0) first = re;
    if (i % 16 == 0) {
      EXPECT_EQ(CompileMatcherPattern("hot.*").value(), hot) << "evicted after " << i;
    }
    ASSERT_LE(RegexCacheSizeForTesting(), kRegexCacheEntries);
  }
  // A pattern not used for a full cycle is compiled anew.
  auto cold = CompileMatcherPattern("p0.*").value();
  ASSERT_NE(cold, nullptr);
  EXPECT_NE(cold, first);
  EXPECT_EQ(CompileMatcherPattern("p0.*").value(), cold);
}

TEST(RegexCacheTest, PatternsThatFitAreCompiledOnceHoweverOftenTheyCome) {
  // On a thread of its own, whose cache starts empty.
  std::thread([] {
    auto pattern = [](size_t i) { return "w" + std::to_string(i) + ".*"; };
    std::vector<std::shared_ptr<const RE2>> first;
    for (size_t i = 0; i < kRegexCacheEntries; ++i) {
      first.push_back(CompileMatcherPattern(pattern(i)).value());
    }
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < kRegexCacheEntries; ++i) {
        ASSERT_EQ(CompileMatcherPattern(pattern(i)).value(), first[i]) << "round " << round;
      }
    }
    EXPECT_EQ(RegexCacheSizeForTesting(), kRegexCacheEntries);
  }).join();
}

// Patterns near the largest kept program would hold tens of megabytes in a
// full cache of entries; the cache keeps what fits its byte bound, and what
// RE2 really holds for them stays within that bound.
TEST(RegexCacheTest, MemoryOfKeptPatternsIsBounded) {
  std::thread([] {
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 200; ++i) {
      auto re = CompileMatcherPattern("(foo|bar|baz){400}" + std::to_string(i)).value();
      ASSERT_LE(re->ProgramSize(), kMaxCachedProgramSize);
      ASSERT_GT(re->ProgramSize(), kMaxCachedProgramSize / 2);
      ASSERT_LE(RegexCacheBytesForTesting(), kMaxCachedBytes);
    }
    EXPECT_LT(RegexCacheSizeForTesting(), 16u);
    EXPECT_GT(RegexCacheSizeForTesting(), 2u);
    const size_t held = mallinfo2().uordblks - before;
    EXPECT_LE(held, kMaxCachedBytes) << RegexCacheSizeForTesting() << " kept";
    // The newest is kept, the oldest went.
    auto newest = CompileMatcherPattern("(foo|bar|baz){400}199").value();
    EXPECT_EQ(CompileMatcherPattern("(foo|bar|baz){400}199").value(), newest);
    auto oldest = CompileMatcherPattern("(foo|bar|baz){400}0").value();
    EXPECT_EQ(oldest.use_count(), 2);  // this copy and the cache's new entry
  }).join();
}

TEST(RegexCacheTest, LongPatternsAreNotKept) {
  const std::string long_pattern(kMaxCachedPatternSize + 1, 'a');
  auto a = CompileMatcherPattern(long_pattern).value();
  auto b = CompileMatcherPattern(long_pattern).value();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
}

TEST(RegexCacheTest, LargeProgramsAreNotKept) {
  // 12 bytes of pattern, a program of several thousand instructions.
  auto a = CompileMatcherPattern("\\pL{4}").value();
  auto b = CompileMatcherPattern("\\pL{4}").value();
  ASSERT_GT(a->ProgramSize(), kMaxCachedProgramSize);
  EXPECT_NE(a, b);
}

// A request's patterns are charged to its budget when compiled; what the
// thread's cache holds costs nothing; a pattern the budget cannot pay for is
// refused as a limit, and leaves the budget spent.
TEST(RegexBudgetTest, CompilationsAreChargedAndBounded) {
  std::thread([] {
    RegexBudget budget;
    ASSERT_TRUE(CompileMatcherPattern("budget-a.*", &budget).has_value());
    const int64_t after_one = budget.left();
    EXPECT_LT(after_one, budget.limit());
    ASSERT_TRUE(CompileMatcherPattern("budget-a.*", &budget).has_value());
    EXPECT_EQ(budget.left(), after_one);  // a hit

    // Bad syntax stays a fault of the text, also under a budget.
    auto bad = CompileMatcherPattern("(", &budget);
    ASSERT_FALSE(bad.has_value());
    EXPECT_FALSE(bad.error().limit);

    // Each of these takes RE2 ~150 ms unbounded; under the budget the first
    // one or two run it out and the rest are refused without compiling.
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
      auto re = CompileMatcherPattern("\\pL{400}" + std::to_string(i), &budget);
      if (re.has_value()) continue;
      ++refused;
      EXPECT_TRUE(re.error().limit);
      EXPECT_NE(re.error().text.find("budget of 300000 cost units"), std::string::npos)
          << re.error().text;
    }
    EXPECT_GE(refused, 39);
    EXPECT_EQ(budget.left(), 0);
    EXPECT_FALSE(CompileMatcherPattern("budget-b.*", &budget).has_value());
    // A pattern already compiled on this thread is still served.
    EXPECT_TRUE(CompileMatcherPattern("budget-a.*", &budget).has_value());

    // Many small patterns add up to the same bound.
    RegexBudget small_ones;
    int compiled = 0;
    for (int i = 0; i < 10000 && CompileMatcherPattern("\\pL" + std::to_string(i), &small_ones);
         ++i) {
      ++compiled;
    }
    EXPECT_GT(compiled, 10);
    EXPECT_LT(compiled, 1000);
  }).join();
}

TEST(RegexBudgetTest, PatternTextCostWeighsClassesAndRepetitions) {
  const std::pair<const char*, int64_t> cases[] = {
      {"abc", 3},
      {"\\pL", 3 + RegexBudget::kUnicodeClassUnits},
      {"\\p{Greek}\\PN", 12 + 2 * RegexBudget::kUnicodeClassUnits},
      {"\\\\p", 3},  // an escaped backslash, then p
      {"a{1000}", 7 + 1000},
      {"a{2,50}b{3,}", 12 + 50 + 3},
      {"\\{5}", 4},  // an escaped brace is no repetition
      {"a{5", 3},
  };
  for (const auto& [pattern, cost] : cases) EXPECT_EQ(PatternTextCost(pattern), cost) << pattern;
}

TEST(RegexCacheTest, EachThreadHasItsOwnCache) {
  auto here = CompileMatcherPattern("own.*").value();
  std::shared_ptr<const RE2> there;
  std::thread([&] { there = CompileMatcherPattern("own.*").value(); }).join();
  ASSERT_NE(there, nullptr);
  EXPECT_NE(here, there);
  EXPECT_EQ(CompileMatcherPattern("own.*").value(), here);
}

}  // namespace
}  // namespace querylang
