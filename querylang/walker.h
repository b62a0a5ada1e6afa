// Walker: depth-first traversal of an expression tree without recursion.
//
// Every traversal of a tree (scoping, printing, typing, the fuzz checks) goes
// through BasicWalker, which keeps its own stack of pending nodes and of the
// results of finished children on the heap. A tree of any height, parsed or
// built by hand, is therefore walked in time and memory proportional to its
// size, never in proportion to the thread's call stack.
//
// A subclass says what happens at each node: PreVisit on the way down (it may
// skip the node's children), InVisit between two children, and PostVisit on
// the way up with the results its children produced. Children are visited in
// the order Children() gives. A walker object belongs to one thread; Walk may
// be called again after it returns. The tree must not be restructured while
// it is walked (changing fields that are not child links is fine).

#ifndef SCOPEGATE_QUERYLANG_WALKER_H_
#define SCOPEGATE_QUERYLANG_WALKER_H_

#include <cstddef>
#include <span>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "querylang/ast.h"

namespace querylang {

// The number of child expressions of `e`.
size_t ChildCount(const Expr& e);

// The child at `index`, in walk order: an aggregation's parameter (when it
// has one) then its expression; a binary operation's left then right side; a
// call's arguments; the operand of parentheses, signs and subqueries.
// REQUIRES: index < ChildCount(e).
const Expr& ChildAt(const Expr& e, size_t index);
inline Expr& ChildAt(Expr& e, size_t index) {
  return const_cast<Expr&>(ChildAt(static_cast<const Expr&>(e), index));
}

// An empty result for walkers that only act on the way.
struct NoResult {};

// `Node` is Expr (the walk may change nodes in place) or const Expr; `T` is
// what PostVisit returns for a node and must be movable and default
// constructible.
template <typename Node, typename T>
class BasicWalker {
 public:
  virtual ~BasicWalker() = default;

  // Walks the tree under `root` and returns PostVisit's result for the root.
  T Walk(Node& root);

 protected:
  // Called before `e`'s children. Returning false skips them; PostVisit is
  // still called, with no child results.
  virtual bool PreVisit(Node& e) {
    (void)e;
    return true;
  }
  // Called between two children of `e`, before the child at `index` (>= 1).
  virtual void InVisit(Node& e, size_t index) {
    (void)e;
    (void)index;
  }
  // Called after `e`'s children with their results, in child order.
  virtual T PostVisit(Node& e, std::span<T> children) = 0;

 private:
  struct Frame {
    Node* node;
    size_t next;          // the next child to visit
    size_t count;         // children to visit; 0 when PreVisit skipped them
    size_t first_result;  // where this node's children's results begin
  };

  void Push(Node& e) {
    const bool enter = PreVisit(e);
    stack_.push_back(Frame{&e, 0, enter ? ChildCount(e) : 0, results_.size()});
  }

  // Inline capacities cover ordinary queries without touching the heap.
  boost::container::small_vector<Frame, 16> stack_;
  boost::container::small_vector<T, 16> results_;
};

template <typename Node, typename T>
T BasicWalker<Node, T>::Walk(Node& root) {
  stack_.clear();
  results_.clear();
  Push(root);
  for (;;) {
    Frame& top = stack_.back();
    if (top.next < top.count) {
      Node* node = top.node;
      const size_t index = top.next++;
      if (index > 0) InVisit(*node, index);
      Push(ChildAt(*node, index));
      continue;
    }
    const size_t first = top.first_result;
    T result = PostVisit(*top.node, std::span<T>(results_.data() + first, results_.size() - first));
    results_.erase(results_.begin() + static_cast<std::ptrdiff_t>(first), results_.end());
    stack_.pop_back();
    if (stack_.empty()) return result;
    results_.push_back(std::move(result));
  }
}

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_WALKER_H_
