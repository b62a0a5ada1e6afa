/*
 * Turns a matcher pattern into an anchored RE2, reusing earlier results through two hash tables
 * owned by the calling thread. CompileMatcherPattern looks up a short enough pattern first,
 * compiles it on a miss and inserts it only once RE2 accepts it; longer patterns bypass the cache
 * for both lookup and insertion.
 */
#include "querylang/regex_cache.h"

#include <functional>
#include <unordered_map>

#include <re2/re2.h>

namespace querylang {
namespace {

// Hashing and comparison that accept std::string_view, so a lookup builds
// no string.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
struct Equal {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

using Table = std::unordered_map<std::string, std::shared_ptr<const RE2>, Hash, Equal>;

class Cache {
 public:
  std::shared_ptr<const RE2> Find(std::string_view key) {
    if (auto it = young_.find(key); it != young_.end()) return it->second;
    auto it = old_.find(key);
    if (it == old_.end()) return nullptr;
    // Copied out first: Insert may overwrite old_, which would leave `it` dangling.
    std::shared_ptr<const RE2> re = it->second;
    Insert(std::string(key), re);
    return re;
  }

  void Insert(std::string key, std::shared_ptr<const RE2> re) {
    // Each table stops at 256 entries, half of 512, so both together stay within the limit.
    if (young_.size() >= kRegexCacheEntries / 2) {
      old_ = std::move(young_);
      young_ = Table();
    }
    young_.insert_or_assign(std::move(key), std::move(re));
  }

  // A promoted entry also stays in old_ until the next rotation, so it counts twice here.
  size_t size() const { return young_.size() + old_.size(); }

 private:
  Table young_;
  Table old_;
};

Cache& ThreadCache() {
  thread_local Cache cache;
  return cache;
}

}  // namespace

boost::system::result<std::shared_ptr<const RE2>, ParseError> CompileMatcherPattern(
    std::string_view value) {
  const bool cacheable = value.size() <= kMaxCachedPatternSize;
  if (cacheable) {
    if (auto re = ThreadCache().Find(value)) return std::move(re);
  }
  RE2::Options options;  // UTF-8, Perl classes and \p{...} Unicode classes
  options.set_log_errors(false);
  std::string pattern;
  pattern.reserve(value.size() + 6);
  // The group keeps an alternation inside both anchors: `a|b` becomes `^(?:a|b)$`, not `^a|b$`.
  pattern.append("^(?:").append(value).append(")$");
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) return ParseError{re->error()};
  if (cacheable) ThreadCache().Insert(std::string(value), re);
  return re;
}

size_t RegexCacheSizeForTesting() { return ThreadCache().size(); }

}  // namespace querylang
