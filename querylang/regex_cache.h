// RegexCache: compiled label-matcher patterns that are known to compile,
// kept per thread so that a pattern seen again skips RE2's compilation.
//
// Each thread has its own cache, so lookups take no lock and threads never
// contend. A cache holds at most kRegexCacheEntries patterns of at most
// kMaxCachedPatternSize bytes each, compiled to at most
// kMaxCachedProgramSize instructions: memory is bounded per thread whatever
// callers send. When it is full, the pattern used least recently makes room
// for a new one, so a thread that keeps using at most kRegexCacheEntries
// patterns compiles each of them once.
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

// The matcher pattern `value` compiled as "^(?:value)$" (RE2 syntax, UTF-8),
// from this thread's cache when it was compiled on this thread before.
// Fails with RE2's message when it does not compile. With a `budget`, a
// pattern not in the cache is weighed and compiled within what the budget has
// left, and charged for it (regex_budget.h); when that is not enough it fails
// with the budget's message and `limit` set, and the budget is spent.
boost::system::result<std::shared_ptr<const re2::RE2>, ParseError> CompileMatcherPattern(
    std::string_view value, RegexBudget* budget = nullptr);

// Entries in this thread's cache (for tests).
size_t RegexCacheSizeForTesting();

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_REGEX_CACHE_H_
