// What an expression tree takes from the allocator, told from the tree.
//
// A tree of small nodes costs far more memory than the text it was read from:
// `a+a+a` takes about 170 bytes of tree per byte of text (a binary node, a
// selector and its matcher list per `a+`). The parser adds up what each node
// takes as it builds it, so that a text whose tree would be too large is
// refused before the whole tree exists (ParseOptions::max_tree_bytes).
//
// Sizes are counted as the 64-bit C library's allocator hands out blocks: a
// request of n bytes takes ChunkBytes(n), a string's text takes a block once
// it is too long to be kept inside the string. OwnTreeBytes counts a node's
// own block, its lists (by their room), its strings and what a compiled
// pattern of each regular-expression matcher takes whatever its program (as
// the cache of patterns counts it, regex_cache.h; each matcher's own, also
// when matchers share one); not its children. The programs themselves are
// bounded by the request's RegexBudget (regex_budget.h): a budget of
// instructions, not of patterns, so that a request of very many small
// patterns is bounded here.
//
// Pure functions; safe from any thread.

#ifndef SCOPEGATE_QUERYLANG_TREE_SIZE_H_
#define SCOPEGATE_QUERYLANG_TREE_SIZE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "querylang/ast.h"

namespace querylang {

// The block the allocator hands out for a request of `n` bytes, its header
// included (0 for none).
constexpr size_t ChunkBytes(size_t n) {
  if (n == 0) return 0;
  const size_t chunk = (n + 8 + 15) & ~size_t{15};
  return chunk < 32 ? 32 : chunk;
}

// What `s` holds outside itself: its text, once too long for the string.
inline size_t StringHeapBytes(const std::string& s) {
  static const size_t kInline = std::string().capacity();  // text kept inside the string
  return s.capacity() > kInline ? ChunkBytes(s.capacity() + 1) : 0;
}

// What a matcher holds beside its element of a list: its strings' text and
// its compiled pattern, but for the pattern's program.
size_t MatcherBytes(const LabelMatcher& m);

// A list of label names: the block of its room and the text of its names.
size_t LabelListBytes(const std::vector<std::string>& labels);

// What `e` takes itself, without its children.
size_t OwnTreeBytes(const Expr& e);

// What the tree under `e` takes, children included. Walks the tree.
size_t TreeBytes(const Expr& e);

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_TREE_SIZE_H_
