// Walker: depth-first traversal of an expression tree without recursion.
//
// Every traversal of a tree (scoping, printing, typing, the fuzz checks) goes
// through BasicWalker, which keeps its own stack of pending nodes and of the
// results of finished children on the heap. A tree of any height, parsed or
// built by hand, is therefore walked in time and memory proportional to its
// size, never in proportion to the thread's call stack.
//
// A subclass (which names itself as `Derived`, so that the calls are bound at
// compile time and inlined) says what happens at each node: PreVisit on the
// way down (it may skip the node's children), InVisit between two children,
// and PostVisit on the way up with the results its children produced. Children are visited in
// the order Children() gives. A walker object belongs to one thread; Walk may
// be called again after it returns. The tree must not be restructured while
// it is walked (changing fields that are not child links is fine).

#ifndef SCOPEGATE_QUERYLANG_WALKER_H_
#define SCOPEGATE_QUERYLANG_WALKER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "querylang/ast.h"

namespace querylang {

// The number of child expressions of `e`.
inline size_t ChildCount(const Expr& e) {
  switch (e.kind) {
    case NodeKind::kAggregation:
      return e.As<AggregateExpr>().param != nullptr ? 2 : 1;
    case NodeKind::kBinary:
      return 2;
    case NodeKind::kCall:
      return e.As<Call>().args.size();
    case NodeKind::kParen:
    case NodeKind::kSubquery:
    case NodeKind::kUnary:
      return 1;
    case NodeKind::kMatrixSelector:
    case NodeKind::kNumber:
    case NodeKind::kString:
    case NodeKind::kVectorSelector:
      return 0;
  }
  return 0;
}

// The child at `index`, in walk order: an aggregation's parameter (when it
// has one) then its expression; a binary operation's left then right side; a
// call's arguments; the operand of parentheses, signs and subqueries.
// REQUIRES: index < ChildCount(e).
inline const Expr& ChildAt(const Expr& e, size_t index) {
  switch (e.kind) {
    case NodeKind::kAggregation: {
      const auto& a = e.As<AggregateExpr>();
      return a.param != nullptr && index == 0 ? *a.param : *a.expr;
    }
    case NodeKind::kBinary: {
      const auto& b = e.As<BinaryExpr>();
      return index == 0 ? *b.lhs : *b.rhs;
    }
    case NodeKind::kCall:
      return *e.As<Call>().args[index];
    case NodeKind::kParen:
      return *e.As<ParenExpr>().expr;
    case NodeKind::kSubquery:
      return *e.As<Subquery>().expr;
    case NodeKind::kUnary:
      return *e.As<UnaryExpr>().expr;
    case NodeKind::kMatrixSelector:
    case NodeKind::kNumber:
    case NodeKind::kString:
    case NodeKind::kVectorSelector:
      break;
  }
  return e;  // unreachable for a valid index
}
inline Expr& ChildAt(Expr& e, size_t index) {
  return const_cast<Expr&>(ChildAt(static_cast<const Expr&>(e), index));
}

// An empty result for walkers that only act on the way.
struct NoResult {};

// `Derived` is the subclass; `Node` is Expr (the walk may change nodes in
// place) or const Expr; `T` is what PostVisit returns for a node and must be
// movable and default constructible. Derived provides, as public members,
//   T PostVisit(Node& e, std::span<T> children)
// (the results of e's children, in child order; empty when skipped) and may
// provide
//   bool PreVisit(Node& e)          before e's children; false skips them
//   void InVisit(Node& e, size_t i) between two children, before child i >= 1
template <typename Derived, typename Node, typename T>
class BasicWalker {
 public:
  // Walks the tree under `root` and returns PostVisit's result for the root.
  T Walk(Node& root);

  bool PreVisit(Node&) { return true; }
  void InVisit(Node&, size_t) {}

 protected:
  BasicWalker() = default;
  ~BasicWalker() = default;

 private:
  // Results that carry nothing (NoResult) are not stored at all.
  static constexpr bool kStoresResults = !std::is_empty_v<T>;

  struct Frame {
    Node* node;
    uint32_t next;        // the next child to visit
    uint32_t count;       // children to visit; 0 when PreVisit skipped them
    size_t first_result;  // where this node's children's results begin
  };

  Derived& self() { return static_cast<Derived&>(*this); }

  void Push(Node& e) {
    const bool enter = self().PreVisit(e);
    // Filled in place, field by field: a frame built aside and copied in
    // would be read back whole right after its parts were written, which
    // stalls the processor on every node.
    Frame& f = stack_.emplace_back();
    f.node = &e;
    f.next = 0;
    f.count = enter ? static_cast<uint32_t>(ChildCount(e)) : 0u;
    f.first_result = results_.size();
  }

  // Inline capacities cover ordinary queries without touching the heap.
  boost::container::small_vector<Frame, 16> stack_;
  boost::container::small_vector<T, 16> results_;
};

template <typename Derived, typename Node, typename T>
T BasicWalker<Derived, Node, T>::Walk(Node& root) {
  stack_.clear();
  results_.clear();
  Push(root);
  for (;;) {
    Frame& top = stack_.back();
    if (top.next < top.count) {
      Node* node = top.node;
      const size_t index = top.next++;
      if (index > 0) self().InVisit(*node, index);
      Push(ChildAt(*node, index));
      continue;
    }
    if constexpr (kStoresResults) {
      const size_t first = top.first_result;
      T result = self().PostVisit(*top.node,
                                  std::span<T>(results_.data() + first, results_.size() - first));
      results_.erase(results_.begin() + static_cast<std::ptrdiff_t>(first), results_.end());
      stack_.pop_back();
      if (stack_.empty()) return result;
      results_.push_back(std::move(result));
    } else {
      T result = self().PostVisit(*top.node, std::span<T>());
      stack_.pop_back();
      if (stack_.empty()) return result;
    }
  }
}

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_WALKER_H_
