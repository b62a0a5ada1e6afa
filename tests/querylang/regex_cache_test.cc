// The per-thread cache of compiled matcher patterns: hits share the compiled
// pattern, failures are never cached, and the cache stays within its bound.

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "querylang/ast.h"
#include "querylang/regex_cache.h"

namespace querylang {
namespace {

TEST(RegexCacheTest, SecondCompileOfAPatternIsAHit) {
  std::string error;
  auto a = CompileMatcherPattern("5..|4..", &error);
  auto b = CompileMatcherPattern("5..|4..", &error);
  ASSERT_NE(a, nullptr) << error;
  EXPECT_EQ(a, b);
  // The cached pattern is anchored like a freshly compiled one.
  EXPECT_TRUE(RE2::FullMatch("500", *b));
  EXPECT_FALSE(RE2::PartialMatch("x500", *b));
  // Matchers made by the parser's route share it too.
  auto m = LabelMatcher::Make(MatchType::kRegexNoMatch, "code", "5..|4..", &error);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->regex, a);
  EXPECT_TRUE(m->MatchesEmpty());
}

TEST(RegexCacheTest, BadPatternsFailEveryTime) {
  const size_t before = RegexCacheSizeForTesting();
  for (int i = 0; i < 2; ++i) {
    std::string error;
    EXPECT_EQ(CompileMatcherPattern("(", &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(RegexCacheSizeForTesting(), before);
}

TEST(RegexCacheTest, StaysBoundedAndKeepsRecentlyUsedPatterns) {
  std::string error;
  auto hot = CompileMatcherPattern("hot.*", &error);
  std::shared_ptr<const RE2> first;
  for (size_t i = 0; i < 4 * kRegexCacheEntries; ++i) {
    auto re = CompileMatcherPattern("p" + std::to_string(i) + ".*", &error);
    ASSERT_NE(re, nullptr);
    if (i == 0) first = re;
    if (i % 16 == 0) {
      EXPECT_EQ(CompileMatcherPattern("hot.*", &error), hot) << "evicted after " << i;
    }
    ASSERT_LE(RegexCacheSizeForTesting(), kRegexCacheEntries);
  }
  // A pattern not used for a full cycle is compiled anew.
  auto cold = CompileMatcherPattern("p0.*", &error);
  ASSERT_NE(cold, nullptr);
  EXPECT_NE(cold, first);
  EXPECT_EQ(CompileMatcherPattern("p0.*", &error), cold);
}

TEST(RegexCacheTest, LongPatternsAreNotKept) {
  const std::string long_pattern(kMaxCachedPatternSize + 1, 'a');
  std::string error;
  auto a = CompileMatcherPattern(long_pattern, &error);
  auto b = CompileMatcherPattern(long_pattern, &error);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
}

TEST(RegexCacheTest, EachThreadHasItsOwnCache) {
  std::string error;
  auto here = CompileMatcherPattern("own.*", &error);
  std::shared_ptr<const RE2> there;
  std::thread([&] {
    std::string e;
    there = CompileMatcherPattern("own.*", &e);
  }).join();
  ASSERT_NE(there, nullptr);
  EXPECT_NE(here, there);
  EXPECT_EQ(CompileMatcherPattern("own.*", &error), here);
}

}  // namespace
}  // namespace querylang
