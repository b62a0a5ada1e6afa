/*
 * Answers ASCII by comparison and the rest by binary search in a table of excluded ranges.
 */
#include "platform/text/printable.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace platform {
namespace {

struct Range {
  uint32_t lo, hi;
};

// Sorted, inclusive, non-overlapping; the last one ends at U+10FFFF.
constexpr Range kNonPrintable[] = {
#include "platform/text/nonprintable_table.inc"
};

}  // namespace

bool IsPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if (rune > 0x10FFFF) return false;
  // Finds the first range that starts after rune, so the range before it is the only one that
  // could hold rune.
  const auto* it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), rune,
                                    [](char32_t r, const Range& range) { return r < range.lo; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return rune > it->hi;
}

}  // namespace platform
