// The expression tree of the query language.
//
// A tree is made by Parse (parser.h) or by hand, is owned by its root
// (std::unique_ptr<Expr>) and belongs to one thread at a time. Ten node kinds
// derive from Expr; `kind` tells them apart and As<T>() reaches their fields,
// which callers may change in place (the scoping walk edits selector matchers).
// Printing (printer.h) only reads a tree. Every traversal goes through the
// explicit-stack walker (walker.h) and nodes free their children without
// recursing, so a tree of any height, also one built by hand, is safe to
// walk, print and destroy. Parse still refuses text nested deeper than
// kMaxTreeHeight, which bounds the parser's own recursion.
//
// LabelMatcher is a plain value; a regular-expression matcher shares its
// compiled pattern (immutable, thread-safe) between copies.

#ifndef SCOPEGATE_QUERYLANG_AST_H_
#define SCOPEGATE_QUERYLANG_AST_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "querylang/functions.h"
#include "querylang/operators.h"
#include "querylang/parse_error.h"

namespace re2 {
class RE2;
}

namespace querylang {

// The height (nodes on the longest root-to-leaf path) Parse allows.
inline constexpr int kMaxTreeHeight = 1000;

using Duration = std::chrono::nanoseconds;

enum class MatchType : uint8_t { kEqual, kNotEqual, kRegexMatch, kRegexNoMatch };

// "=", "!=", "=~" or "!~".
std::string_view MatchTypeText(MatchType t);

struct LabelMatcher {
  MatchType type = MatchType::kEqual;
  std::string name;
  std::string value;
  // The pattern "^(?:value)$" for the two regex types, compiled when the
  // matcher was made; null for = and !=. Changing `value` later does not
  // recompile it.
  std::shared_ptr<const re2::RE2> regex;

  // An equality matcher. Never fails and compiles nothing.
  static LabelMatcher Equal(std::string name, std::string value);

  // A matcher of any type; the regex types compile their pattern (RE2 syntax,
  // UTF-8, errors not logged), or take it from this thread's cache of
  // patterns that compiled before (regex_cache.h). Fails when the pattern
  // does not compile (the error's position is 0: the caller knows where the
  // matcher stood).
  static boost::system::result<LabelMatcher, ParseError> Make(MatchType type, std::string name,
                                                              std::string value);

  // Whether the matcher accepts the empty label value.
  bool MatchesEmpty() const;
};

enum class NodeKind : uint8_t {
  kAggregation,
  kBinary,
  kCall,
  kMatrixSelector,
  kNumber,
  kParen,
  kString,
  kSubquery,
  kUnary,
  kVectorSelector,
};

// When an `@` modifier fixes the evaluation time of a selector or subquery:
// a timestamp in seconds since the epoch, or the start or end of the query's
// time range.
struct AtModifier {
  enum class Kind : uint8_t { kTimestamp, kStart, kEnd };
  Kind kind = Kind::kTimestamp;
  // The timestamp as written (for kTimestamp); finite and within the range of
  // signed 64-bit milliseconds.
  double seconds = 0;
};

struct Expr;

namespace internal {
// Frees a child of a node being destroyed. Nested calls during one
// destruction queue the child instead of recursing, so freeing a tree takes
// constant stack depth whatever its height.
void DisposeChild(std::unique_ptr<Expr> child);
}  // namespace internal

struct Expr {
  const NodeKind kind;

  virtual ~Expr() = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;

  // The node as its concrete type. REQUIRES: kind == T::kKind.
  template <typename T>
  T& As() {
    return static_cast<T&>(*this);
  }
  template <typename T>
  const T& As() const {
    return static_cast<const T&>(*this);
  }
  // The node as T, or nullptr when it is of another kind.
  template <typename T>
  T* If() {
    return kind == T::kKind ? static_cast<T*>(this) : nullptr;
  }
  template <typename T>
  const T* If() const {
    return kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  explicit Expr(NodeKind k) : kind(k) {}
};

using ExprPtr = std::unique_ptr<Expr>;

// The type of an expression, from its node kind and (for calls, binary
// operations, parentheses and signs) its parts.
ValueType TypeOf(const Expr& e);

struct AggregateExpr final : Expr {
  static constexpr NodeKind kKind = NodeKind::kAggregation;
  AggregateExpr() : Expr(kKind) {}
  ~AggregateExpr() override;
  AggregateOp op = AggregateOp::kSum;
  ExprPtr expr;
  ExprPtr param;  // null unless TakesParameter(op)
  std::vector<std::string> grouping;
  bool without = false;
};

enum class Cardinality : uint8_t { kOneToOne, kManyToOne, kOneToMany, kManyToMany };

// How the two sides of a binary operation are matched. Parse keeps the record
// of every operation between two instant vectors, and of any operation whose
// on(...) or ignoring(...) was written (also with a scalar side): engines
// that speak the same API do not all read an operation without the clause
// like one with an empty clause, so what was written is printed again.
struct VectorMatching {
  Cardinality card = Cardinality::kOneToOne;
  std::vector<std::string> matching_labels;  // the on/ignoring list
  bool on = false;
  // on(...) or ignoring(...) was written, even with an empty list; the
  // printer writes the clause back whenever this or `on` is set or the list
  // is not empty.
  bool written = false;
  std::vector<std::string> include;  // the group_left/group_right list
};

struct BinaryExpr final : Expr {
  static constexpr NodeKind kKind = NodeKind::kBinary;
  BinaryExpr() : Expr(kKind) {}
  ~BinaryExpr() override;
  BinaryOp op = BinaryOp::kAdd;
  ExprPtr lhs;
  ExprPtr rhs;
  std::optional<VectorMatching> matching;
  bool return_bool = false;
};

struct Call final : Expr {
  static constexpr NodeKind kKind = NodeKind::kCall;
  explicit Call(const Function* f) : Expr(kKind), func(f) {}
  ~Call() override;
  const Function* func;  // an entry of the function table; never null
  std::vector<ExprPtr> args;
};

struct MatrixSelector final : Expr {
  static constexpr NodeKind kKind = NodeKind::kMatrixSelector;
  MatrixSelector() : Expr(kKind) {}
  std::string name;
  Duration range{0};
  Duration offset{0};  // may be negative
  std::optional<AtModifier> at;
  std::vector<LabelMatcher> matchers;
};

struct NumberLiteral final : Expr {
  static constexpr NodeKind kKind = NodeKind::kNumber;
  explicit NumberLiteral(double v) : Expr(kKind), value(v) {}
  double value;
};

struct ParenExpr final : Expr {
  static constexpr NodeKind kKind = NodeKind::kParen;
  explicit ParenExpr(ExprPtr e) : Expr(kKind), expr(std::move(e)) {}
  ~ParenExpr() override;
  ExprPtr expr;
};

struct StringLiteral final : Expr {
  static constexpr NodeKind kKind = NodeKind::kString;
  explicit StringLiteral(std::string v) : Expr(kKind), value(std::move(v)) {}
  std::string value;
};

struct Subquery final : Expr {
  static constexpr NodeKind kKind = NodeKind::kSubquery;
  Subquery() : Expr(kKind) {}
  ~Subquery() override;
  ExprPtr expr;
  Duration range{0};
  Duration offset{0};  // may be negative
  Duration step{0};
  std::optional<AtModifier> at;
};

struct UnaryExpr final : Expr {
  static constexpr NodeKind kKind = NodeKind::kUnary;
  UnaryExpr(UnaryOp o, ExprPtr e) : Expr(kKind), op(o), expr(std::move(e)) {}
  ~UnaryExpr() override;
  UnaryOp op;
  ExprPtr expr;
};

struct VectorSelector final : Expr {
  static constexpr NodeKind kKind = NodeKind::kVectorSelector;
  VectorSelector() : Expr(kKind) {}
  std::string name;
  Duration offset{0};  // may be negative
  std::optional<AtModifier> at;
  std::vector<LabelMatcher> matchers;
};

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_AST_H_
