/*
 * Maps an expression's kind to its number of children and to the child at a given index, so that a
 * traversal can step through a tree without knowing the node types. The two switches must agree:
 * an index below ChildCount has to reach a real child in ChildAt.
 */
#include "querylang/walker.h"

namespace querylang {

size_t ChildCount(const Expr& e) {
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
    // A matrix selector is a leaf like the vector selector, so a walk visits nothing below it.
    case NodeKind::kMatrixSelector:
    case NodeKind::kNumber:
    case NodeKind::kString:
    case NodeKind::kVectorSelector:
      return 0;
  }
  return 0;
}

const Expr& ChildAt(const Expr& e, size_t index) {
  switch (e.kind) {
    case NodeKind::kAggregation: {
      const auto& a = e.As<AggregateExpr>();
      // Without a parameter, index 0 is already the expression; with one, the expression moves to
      // index 1.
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

}  // namespace querylang
