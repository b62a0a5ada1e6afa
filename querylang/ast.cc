/*
 * Builds label matchers, frees expression trees and works out expression types. A node's
 * destructor hands its children to DisposeChild, which keeps one queue per thread for the
 * destruction under way, so nested destructors add to that queue instead of going deeper. TypeOf
 * runs a walker that descends only where a node's type depends on its operands.
 */
#include "querylang/ast.h"

#include <re2/re2.h>

#include <boost/container/small_vector.hpp>

#include "querylang/regex_cache.h"
#include "querylang/walker.h"

namespace querylang {

std::string_view MatchTypeText(MatchType t) {
  switch (t) {
    case MatchType::kEqual:
      return "=";
    case MatchType::kNotEqual:
      return "!=";
    case MatchType::kRegexMatch:
      return "=~";
    case MatchType::kRegexNoMatch:
      return "!~";
  }
  return "";
}

LabelMatcher LabelMatcher::Equal(std::string name, std::string value) {
  return LabelMatcher{MatchType::kEqual, std::move(name), std::move(value), nullptr};
}

boost::system::result<LabelMatcher, ParseError> LabelMatcher::Make(MatchType type, std::string name,
                                                                   std::string value) {
  LabelMatcher m{type, std::move(name), std::move(value), nullptr};
  if (type == MatchType::kRegexMatch || type == MatchType::kRegexNoMatch) {
    auto re = CompileMatcherPattern(m.value);
    if (!re) {
      // Reads m.name, as the name parameter was moved from above.
      return ParseError{"invalid regular expression in matcher " + m.name + ": " + re.error().text};
    }
    m.regex = std::move(*re);
  }
  return m;
}

bool LabelMatcher::MatchesEmpty() const {
  switch (type) {
    case MatchType::kEqual:
      return value.empty();
    case MatchType::kNotEqual:
      return !value.empty();
    case MatchType::kRegexMatch:
      // A null regex gives false for both regex types, the negated one included. With compiled
      // patterns, =~"a*" and !~"a+" both accept the empty value.
      return regex != nullptr && RE2::FullMatch("", *regex);
    case MatchType::kRegexNoMatch:
      return regex != nullptr && !RE2::FullMatch("", *regex);
  }
  return false;
}

namespace internal {

// The outermost call owns the queue and drains it; calls made by the destructors it triggers only
// push and return. For three nested parentheses around a number, the root's destructor queues the
// second, freeing that queues the third, and the number is freed at once as a leaf.
void DisposeChild(ExprPtr child) {
  // The queue of the destruction under way on this thread, if any.
  thread_local boost::container::small_vector<ExprPtr, 16>* pending = nullptr;
  if (child == nullptr) return;
  // A leaf frees nothing further: no need to queue it.
  if (ChildCount(*child) == 0) {
    child.reset();
    return;
  }
  if (pending != nullptr) {
    pending->push_back(std::move(child));
    return;
  }
  boost::container::small_vector<ExprPtr, 16> queue;
  pending = &queue;
  queue.push_back(std::move(child));
  while (!queue.empty()) {
    // Moved out and popped before it is freed, because its destructor may push onto this same
    // queue and reallocate it.
    ExprPtr next = std::move(queue.back());
    queue.pop_back();
    next.reset();  // its destructor queues its own children
  }
  // The queue is about to go out of scope; a pointer left behind would send the next destruction
  // on this thread to a dead object.
  pending = nullptr;
}

}  // namespace internal

// Moves the children out before the members are destroyed, since plain unique_ptr members would
// recurse once per tree level. The other destructors below do the same. A null param is ignored by
// DisposeChild.
AggregateExpr::~AggregateExpr() {
  internal::DisposeChild(std::move(param));
  internal::DisposeChild(std::move(expr));
}
BinaryExpr::~BinaryExpr() {
  internal::DisposeChild(std::move(lhs));
  internal::DisposeChild(std::move(rhs));
}
Call::~Call() {
  for (ExprPtr& arg : args) internal::DisposeChild(std::move(arg));
}
ParenExpr::~ParenExpr() { internal::DisposeChild(std::move(expr)); }
Subquery::~Subquery() { internal::DisposeChild(std::move(expr)); }
UnaryExpr::~UnaryExpr() { internal::DisposeChild(std::move(expr)); }

namespace {

class TypeWalker final : public BasicWalker<TypeWalker, const Expr, ValueType> {
 public:
  // Only binary operations, parentheses and signs take their type from
  // their operands.
  bool PreVisit(const Expr& e) {
    return e.kind == NodeKind::kBinary || e.kind == NodeKind::kParen || e.kind == NodeKind::kUnary;
  }
  // Reads children only for the kinds PreVisit accepts, so the two must change together.
  ValueType PostVisit(const Expr& e, std::span<ValueType> children) {
    switch (e.kind) {
      case NodeKind::kAggregation:
      case NodeKind::kVectorSelector:
        return ValueType::kVector;
      case NodeKind::kBinary:
        // 1 + 2 is a scalar; any other pair of operand types gives a vector, with no check here
        // that the operands suit the operator.
        return children[0] == ValueType::kScalar && children[1] == ValueType::kScalar
                   ? ValueType::kScalar
                   : ValueType::kVector;
      case NodeKind::kCall:
        return e.As<Call>().func->return_type;
      case NodeKind::kMatrixSelector:
      case NodeKind::kSubquery:
        return ValueType::kMatrix;
      case NodeKind::kNumber:
        return ValueType::kScalar;
      case NodeKind::kString:
        return ValueType::kString;
      case NodeKind::kParen:
      case NodeKind::kUnary:
        return children[0];
    }
    return ValueType::kScalar;
  }
};

}  // namespace

ValueType TypeOf(const Expr& e) { return TypeWalker().Walk(e); }

}  // namespace querylang
