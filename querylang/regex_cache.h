// RegexCache: compiled label-matcher patterns that are known to compile,
// kept per thread so that a pattern seen again skips RE2's compilation.
//
// Each thread has its own cache, so lookups take no lock and threads never
// contend. A cache holds at most kRegexCacheEntries patterns of at most
// kMaxCachedPatternSize bytes each: memory is bounded per thread whatever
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

namespace re2 {
class RE2;
}

namespace querylang {

inline constexpr size_t kRegexCacheEntries = 512;
inline constexpr size_t kMaxCachedPatternSize = 1024;

// The matcher pattern `value` compiled as "^(?:value)$" (RE2 syntax, UTF-8),
// from this thread's cache when it was compiled on this thread before.
// Fails with RE2's message when it does not compile.
boost::system::result<std::shared_ptr<const re2::RE2>, ParseError> CompileMatcherPattern(
    std::string_view value);

// Entries in this thread's cache (for tests).
size_t RegexCacheSizeForTesting();

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_REGEX_CACHE_H_
