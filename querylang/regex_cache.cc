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

  // REQUIRES: `key` is not in the cache; `bytes` <= kMaxCachedBytes.
  void Insert(std::string_view key, std::shared_ptr<const RE2> re, size_t bytes) {
    while (!entries_.empty() &&
           (entries_.size() >= kRegexCacheEntries || bytes_ + bytes > kMaxCachedBytes)) {
      bytes_ -= entries_.back().bytes;
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
    entries_.push_front(Entry{std::string(key), std::move(re), bytes});
    index_.emplace(entries_.front().key, entries_.begin());
    bytes_ += bytes;
  }

  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const RE2> re;
    size_t bytes;  // CachedPatternBytes
  };
  size_t bytes_ = 0;          // of all entries
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

Cache& ThreadCache() {
  thread_local Cache cache;
  return cache;
}

// RE2 gives a program two thirds of its max_mem and counts 4 instruction
// slots of 8 bytes per instruction it may build; a little more covers the
// program's own record.
constexpr int64_t kMaxMemPerInstruction = 48;
constexpr int64_t kMaxMemOverhead = 4096;
// RE2's own default: no budget ever grants more.
constexpr int64_t kMaxMem = int64_t{8} << 20;

ParseError OverBudget(const RegexBudget& budget) {
  ParseError e{budget.OverMessage()};
  e.limit = true;
  return e;
}

}  // namespace

boost::system::result<std::shared_ptr<const RE2>, ParseError> CompileMatcherPattern(
    std::string_view value, RegexBudget* budget) {
  const bool short_pattern = value.size() <= kMaxCachedPatternSize;
  if (short_pattern) {
    if (auto re = ThreadCache().Find(value)) return re;
  }
  RE2::Options options;  // UTF-8, Perl classes and \p{...} Unicode classes
  options.set_log_errors(false);
  int64_t instructions = 0;
  if (budget != nullptr) {
    // Reading the pattern is paid before RE2 reads it; the program may take
    // what is left.
    if (!budget->Spend(RegexBudget::kPatternUnits + PatternTextCost(value))) {
      budget->SpendUpTo(budget->left());
      return OverBudget(*budget);
    }
    instructions = budget->left() / RegexBudget::kInstructionUnits;
    if (instructions < 8) return OverBudget(*budget);
    const int64_t max_mem = instructions * kMaxMemPerInstruction + kMaxMemOverhead;
    options.set_max_mem(max_mem < kMaxMem ? max_mem : kMaxMem);
  }
  std::string pattern;
  pattern.reserve(value.size() + 6);
  pattern.append("^(?:").append(value).append(")$");
  auto re = std::make_shared<const RE2>(pattern, options);
  if (budget != nullptr) {
    if (re->error_code() == RE2::ErrorPatternTooLarge) {
      budget->SpendUpTo(instructions * RegexBudget::kInstructionUnits);
      return OverBudget(*budget);
    }
    if (re->ok()) budget->SpendUpTo(int64_t{re->ProgramSize()} * RegexBudget::kInstructionUnits);
  }
  if (!re->ok()) return ParseError{re->error()};
  if (short_pattern && re->ProgramSize() <= kMaxCachedProgramSize) {
    ThreadCache().Insert(value, re, CachedPatternBytes(value.size(), re->ProgramSize()));
  }
  return re;
}

size_t RegexCacheSizeForTesting() { return ThreadCache().size(); }
size_t RegexCacheBytesForTesting() { return ThreadCache().bytes(); }

}  // namespace querylang
