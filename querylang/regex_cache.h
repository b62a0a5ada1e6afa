// RegexCache: compiled label-matcher patterns that are known to compile,
// kept per thread so that a pattern seen again skips RE2's compilation.
//
// Each thread has its own cache, so lookups take no lock and threads never
// contend. A cache holds at most kRegexCacheEntries patterns of at most
// kMaxCachedPatternSize bytes each, compiled to at most
// kMaxCachedProgramSize instructions, and at most kMaxCachedBytes of them in
// all (CachedPatternBytes, an estimate of what a compiled pattern takes, a
// little over RE2's measured use): memory is bounded per thread whatever
// callers send, and on a machine of many serving threads all the caches
// together stay small. When it is full, the patterns used least recently
// make room for a new one, so a thread that keeps using a working set within
// those bounds compiles each of its patterns once.
//
// Only patterns that compiled are cached; a failure is compiled (and
// reported) again each time. The compiled patterns are immutable and shared
// with the matchers that use them (RE2 is thread-safe for matching).

#ifndef SCOPEGATE_QUERYLANG_REGEX_CACHE_H_
#define SCOPEGATE_QUERYLANG_REGEX_CACHE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "querylang/parse_error.h"
#include "querylang/regex_budget.h"

namespace re2 {
class RE2;
}

namespace querylang {

inline constexpr size_t kRegexCacheEntries = 512;
inline constexpr size_t kMaxCachedPatternSize = 1024;
inline constexpr int kMaxCachedProgramSize = 4096;
inline constexpr size_t kMaxCachedBytes = size_t{1} << 20;

// What a cached pattern of `pattern_size` bytes compiled to `program_size`
// instructions is counted as: RE2 (Debian 12's) was measured to take about
// 1.2 kB for any pattern and 20 to 35 bytes per instruction, its parsed
// pattern included.
constexpr size_t CachedPatternBytes(size_t pattern_size, int program_size) {
  return 1280 + 2 * pattern_size + 40 * static_cast<size_t>(program_size);
}
static_assert(CachedPatternBytes(kMaxCachedPatternSize, kMaxCachedProgramSize) <
              kMaxCachedBytes / 4);

// The matcher pattern `value` compiled as "^(?:value)$" (RE2 syntax, UTF-8),
// from this thread's cache when it was compiled on this thread before.
// Fails with RE2's message when it does not compile. With a `budget`, a
// pattern not in the cache is weighed and compiled within what the budget has
// left, and charged for it (regex_budget.h); when that is not enough it fails
// with the budget's message and `limit` set, and the budget is spent.
boost::system::result<std::shared_ptr<const re2::RE2>, ParseError> CompileMatcherPattern(
    std::string_view value, RegexBudget* budget = nullptr);

// Entries in this thread's cache, and what they are counted as (for tests).
size_t RegexCacheSizeForTesting();
size_t RegexCacheBytesForTesting();

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_REGEX_CACHE_H_
