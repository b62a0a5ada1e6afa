#include "platform/text/printable.h"

#include <algorithm>
#include <cstddef>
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

// Sorted, inclusive, non-overlapping: what IsTerminalControl holds for.
constexpr Range kTerminalControl[] = {
    {0x00, 0x1f},      // C0
    {0x7f, 0x9f},      // DEL, C1
    {0x61c, 0x61c},    // ARABIC LETTER MARK
    {0x200e, 0x200f},  // LEFT-TO-RIGHT MARK, RIGHT-TO-LEFT MARK
    {0x2028, 0x202e},  // LINE and PARAGRAPH SEPARATOR; the embeddings and overrides
    {0x2066, 0x2069},  // the isolates
};

// Whether `rune` lies in one of `ranges` (sorted, inclusive, non-overlapping).
template <size_t N>
bool InRanges(char32_t rune, const Range (&ranges)[N]) {
  const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), rune,
                                    [](char32_t r, const Range& range) { return r < range.lo; });
  if (it == std::begin(ranges)) return false;
  --it;
  return rune <= it->hi;
}

}  // namespace

bool IsTerminalControl(char32_t rune) {
  if (rune >= 0xa0 && rune < 0x61c) return false;  // the common case: Latin and most scripts
  return InRanges(rune, kTerminalControl);
}

bool IsPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if (rune > 0x10FFFF) return false;
  return !InRanges(rune, kNonPrintable);
}

}  // namespace platform
