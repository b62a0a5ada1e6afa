#include "platform/text/casefold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace platform {

namespace {

// Deltas that alternate: +1 from an even (kEvenOdd) or odd (kOddEven) code point, else -1.
constexpr int32_t kEvenOdd = 1 << 30;
constexpr int32_t kOddEven = kEvenOdd + 1;

struct FoldRange {
  uint32_t lo, hi;
  int32_t delta;
};

// Sorted, inclusive, non-overlapping.
constexpr FoldRange kFoldOrbits[] = {
#include "platform/text/casefold_table.inc"
};

}  // namespace

char32_t SimpleFold(char32_t rune) {
  const auto* it = std::upper_bound(std::begin(kFoldOrbits), std::end(kFoldOrbits), rune,
                                    [](char32_t r, const FoldRange& f) { return r < f.lo; });
  if (it == std::begin(kFoldOrbits)) return rune;
  --it;
  if (rune > it->hi) return rune;
  switch (it->delta) {
    case kEvenOdd:
      return rune % 2 == 0 ? rune + 1 : rune - 1;
    case kOddEven:
      return rune % 2 == 1 ? rune + 1 : rune - 1;
    default:
      return static_cast<char32_t>(static_cast<int64_t>(rune) + it->delta);
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {  // ASCII on both sides: their orbits leave ASCII only for k, s
      if (AsciiToLower(a[i]) != AsciiToLower(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    const DecodedRune ra = DecodeRune(a.substr(i)), rb = DecodeRune(b.substr(j));
    if (!ra.valid() || !rb.valid()) {
      if (ra.valid() || rb.valid() || ca != cb) return false;
    } else if (ra.rune != rb.rune) {
      // Step through the orbit of the smaller one until the larger one is met or passed.
      const char32_t lo = std::min(ra.rune, rb.rune), hi = std::max(ra.rune, rb.rune);
      char32_t r = SimpleFold(lo);
      while (r != lo && r < hi) r = SimpleFold(r);
      if (r != hi) return false;
    }
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

}  // namespace platform
