/*
 * Remembers scoped texts in a ring of entries that each thread owns, so no lock is taken: Find
 * scans the ring, and Remember overwrites the entry at `next`.
 */
#include "cmd/scopegate/adjusted_memo.h"

#include <array>
#include <cstdint>

#include "platform/concurrency/cache.h"

namespace scopegate {

namespace {

struct Entry {
  uint32_t hash = 0;  // of the expression, looked at first
  bool used = false;
  std::string query;
  std::string scope;
  std::string adjusted;
};

struct Memo {
  std::array<Entry, AdjustedMemo::kEntries> entries;
  size_t next = 0;  // the entry replaced next
};

Memo& ThisThreadMemo() {
  thread_local Memo memo;
  return memo;
}

}  // namespace

const std::string* AdjustedMemo::Find(std::string_view query, std::string_view scope) {
  const uint32_t hash = platform::Fnv1a32(query);
  for (const Entry& e : ThisThreadMemo().entries) {
    // The hash only spares string compares: on a collision the full query and scope still decide.
    if (e.used && e.hash == hash && e.query == query && e.scope == scope) return &e.adjusted;
  }
  return nullptr;
}

void AdjustedMemo::Remember(std::string_view query, std::string_view scope,
                            const std::string& adjusted) {
  // The scope counts too: 4000 + 32 + 4160 bytes is exactly 8192 and is kept, one more is not.
  if (query.size() + scope.size() + adjusted.size() > kLongest) return;
  Memo& memo = ThisThreadMemo();
  Entry& e = memo.entries[memo.next];
  memo.next = (memo.next + 1) % kEntries;
  e.used = true;
  e.hash = platform::Fnv1a32(query);
  e.query.assign(query);
  e.scope.assign(scope);
  e.adjusted = adjusted;
}

}  // namespace scopegate
