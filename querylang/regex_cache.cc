#include "querylang/regex_cache.h"

#include <functional>
#include <list>
#include <unordered_map>

#include <re2/re2.h>

namespace querylang {
namespace {

// Least recently used first out. The entries are kept in use order in a list
// whose nodes never move, so the index refers to their keys by view and a
// lookup builds no string; a hit only relinks its node to the front.
class Cache {
 public:
  Cache() { index_.reserve(kRegexCacheEntries); }

  std::shared_ptr<const RE2> Find(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->re;
  }

  // REQUIRES: `key` is not in the cache.
  void Insert(std::string_view key, std::shared_ptr<const RE2> re) {
    if (entries_.size() >= kRegexCacheEntries) {
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
    entries_.push_front(Entry{std::string(key), std::move(re)});
    index_.emplace(entries_.front().key, entries_.begin());
  }

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const RE2> re;
  };
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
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
    if (auto re = ThreadCache().Find(value)) return re;
  }
  RE2::Options options;  // UTF-8, Perl classes and \p{...} Unicode classes
  options.set_log_errors(false);
  std::string pattern;
  pattern.reserve(value.size() + 6);
  pattern.append("^(?:").append(value).append(")$");
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) return ParseError{re->error()};
  if (cacheable) ThreadCache().Insert(value, re);
  return re;
}

size_t RegexCacheSizeForTesting() { return ThreadCache().size(); }

}  // namespace querylang
