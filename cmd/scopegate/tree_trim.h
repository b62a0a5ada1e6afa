// TreeTrim: the memory of a large parsed tree goes back to the system.
//
// A tree is made of many small blocks. Once they are freed, the C library
// keeps them in the arena of the thread that made them, for that thread's
// next allocations; after a tree of megabytes, every serving thread would keep
// that much for good. A TreeTrim notes the trees parsed in its scope
// (Saw, with what the parse counted: querylang::ParseOptions::tree_bytes) and,
// when it goes out of scope after the largest was at least kTrimAfterTreeBytes,
// hands every arena's free memory back (malloc_trim). Declare it before the
// trees, so that it ends after them.
//
// Belongs to one call on one thread.

#ifndef SCOPEGATE_CMD_SCOPEGATE_TREE_TRIM_H_
#define SCOPEGATE_CMD_SCOPEGATE_TREE_TRIM_H_

#include <cstddef>

#include "querylang/parser.h"

namespace scopegate {

// The tree size past which its memory is given back: the floor of the tree a
// text may build (querylang::kMinTreeLimit). Ordinary trees are a few
// kilobytes; a thread keeps at most this much of a smaller one for its next
// allocations, and a larger one takes a text of a sixth of its size.
inline constexpr size_t kTrimAfterTreeBytes = querylang::kMinTreeLimit;

class TreeTrim {
 public:
  TreeTrim() = default;
  ~TreeTrim();
  TreeTrim(const TreeTrim&) = delete;
  TreeTrim& operator=(const TreeTrim&) = delete;

  void Saw(size_t tree_bytes) {
    if (tree_bytes > largest_) largest_ = tree_bytes;
  }

 private:
  size_t largest_ = 0;
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_TREE_TRIM_H_
