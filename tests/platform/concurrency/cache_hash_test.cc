// The hash that chooses a cache's shard and keys the per-thread memo of scoped expressions.

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/concurrency/cache.h"

namespace platform {
namespace {

// Texts of every length up to a few words: the word loop, the overlapping last word and the
// short texts read from their ends all take part.
std::string Text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Fnv1a32Test, EveryBitOfEveryByteCounts) {
  for (size_t n = 1; n <= 40; ++n) {
    const std::string base = Text(n, static_cast<uint32_t>(n));
    const uint32_t h = Fnv1a32(base);
    for (size_t i = 0; i < n; ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string s = base;
        s[i] = static_cast<char>(s[i] ^ (1 << bit));
        ASSERT_NE(Fnv1a32(s), h) << n << " " << i << " " << bit;
      }
    }
  }
}

TEST(Fnv1a32Test, FlipsOfTheSameBitInTwoPlacesDoNotCancel) {
  // A multiply carries differences upwards only; the same top bit flipped in two words would
  // cancel out if nothing carried it back down.
  const std::string base(24, 'a');
  std::set<uint32_t> seen = {Fnv1a32(base)};
  size_t texts = 1;
  for (size_t i = 0; i < base.size(); ++i) {
    for (size_t j = i + 1; j < base.size(); ++j) {
      for (int bit : {0, 5, 7}) {
        std::string s = base;
        s[i] = static_cast<char>(s[i] ^ (1 << bit));
        s[j] = static_cast<char>(s[j] ^ (1 << bit));
        seen.insert(Fnv1a32(s));
        ++texts;
      }
    }
  }
  EXPECT_EQ(seen.size(), texts);
}

TEST(Fnv1a32Test, LengthAndOnlyTheViewedBytesCount) {
  // Zeros added at the end make another text, with another hash.
  std::set<uint32_t> seen;
  for (size_t n = 0; n <= 24; ++n) seen.insert(Fnv1a32(std::string(n, '\0')));
  EXPECT_EQ(seen.size(), 25u);
  EXPECT_NE(Fnv1a32("a"), Fnv1a32(std::string_view("a\0", 2)));
  // A view inside a longer text hashes like a copy of just its bytes.
  const std::string text = Text(64, 3);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t n = 0; n + start <= 40; ++n) {
      const std::string_view view = std::string_view(text).substr(start, n);
      ASSERT_EQ(Fnv1a32(view), Fnv1a32(std::string(view))) << start << " " << n;
    }
  }
}

TEST(Fnv1a32Test, LowBitsSpreadKeysEvenlyOverShards) {
  // The cache takes its shard from the low bits; keys alike but for a counter, and token-like
  // keys, each spread over 16 shards within a few percent of the even share.
  constexpr int kKeys = 16000;
  std::array<int, 16> counters{};
  std::array<int, 16> tokens{};
  for (int i = 0; i < kKeys; ++i) {
    ++counters[Fnv1a32("project-" + std::to_string(i)) & 15];
    ++tokens[Fnv1a32(Text(32, static_cast<uint32_t>(i))) & 15];
  }
  for (int s = 0; s < 16; ++s) {
    EXPECT_GT(counters[s], 850) << s;
    EXPECT_LT(counters[s], 1150) << s;
    EXPECT_GT(tokens[s], 850) << s;
    EXPECT_LT(tokens[s], 1150) << s;
  }
}

}  // namespace
}  // namespace platform
