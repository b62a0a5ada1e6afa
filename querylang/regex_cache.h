// RegexCache: compiled label-matcher patterns that are known to compile,
// kept per thread so that a pattern seen again skips RE2's compilation.
//
// Each thread has its own cache, so lookups take no lock and threads never
// contend. A cache holds at most kRegexCacheEntries patterns of at most
// kMaxCachedPatternSize bytes each: memory is bounded per thread whatever
// callers send. Eviction is by generations: entries live in a young and an
// old table; a hit in the old table moves the entry to the young one, and
// when the young table is full the old one is dropped and the young one
// becomes old. Recently used patterns therefore survive; at most
// kRegexCacheEntries are held.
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
