// The operator vocabulary of the query language: binary operators, signs,
// aggregation operators and value types, with their printed texts.
//
// Everything here is a compile-time constant; the tables are immutable and may
// be read from any number of threads without synchronisation.

#ifndef SCOPEGATE_QUERYLANG_OPERATORS_H_
#define SCOPEGATE_QUERYLANG_OPERATORS_H_

#include <cstdint>
#include <string_view>

namespace querylang {

// The four types an expression can have.
enum class ValueType : uint8_t { kScalar, kVector, kMatrix, kString };

// "scalar", "vector", "matrix" or "string".
std::string_view ValueTypeName(ValueType t);

enum class BinaryOp : uint8_t {
  // Set operators.
  kOr,
  kAnd,
  kUnless,
  // Comparison operators.
  kEql,  // ==
  kNeq,  // !=
  kLte,  // <=
  kLss,  // <
  kGte,  // >=
  kGtr,  // >
  // Arithmetic operators.
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kAtan2,  // the word atan2; binds like * / %
  kPow,
};

// The operator as printed: the symbol, or "and", "or", "unless", "atan2".
std::string_view BinaryOpText(BinaryOp op);

// Binding strength, 1 (or) to 6 (^); larger binds tighter.
int Precedence(BinaryOp op);
bool IsRightAssociative(BinaryOp op);  // true only for ^
bool IsComparison(BinaryOp op);
bool IsSetOperator(BinaryOp op);

// A sign in front of an operand.
enum class UnaryOp : uint8_t { kPlus, kMinus };

enum class AggregateOp : uint8_t {
  kAvg,
  kCount,
  kSum,
  kMin,
  kMax,
  kStddev,
  kStdvar,
  kTopk,
  kBottomk,
  kQuantile,
  kCountValues,
  kGroup,
};

// Lower-case name, e.g. "count_values".
std::string_view AggregateOpText(AggregateOp op);

// Whether the operator takes a parameter before the aggregated expression
// (topk, bottomk, quantile, count_values), and the type that parameter must
// have (scalar, or string for count_values).
bool TakesParameter(AggregateOp op);
ValueType ParameterType(AggregateOp op);

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_OPERATORS_H_
