/*
 * Answers questions about operators and value types from constant tables and range tests that use
 * the enumerators' numeric values, so the order of the enums in the header is part of the logic
 * here.
 */
#include "querylang/operators.h"

namespace querylang {

std::string_view ValueTypeName(ValueType t) {
  switch (t) {
    case ValueType::kScalar:
      return "scalar";
    case ValueType::kVector:
      return "vector";
    case ValueType::kMatrix:
      return "matrix";
    case ValueType::kString:
      return "string";
  }
  return "";
}

std::string_view BinaryOpText(BinaryOp op) {
  static constexpr std::string_view kText[] = {
      "or", "and", "unless", "==", "!=", "<=", "<",     ">=",
      ">",  "+",   "-",      "*",  "/",  "%",  "atan2", "^",
  };
  return kText[static_cast<int>(op)];
}

int Precedence(BinaryOp op) {
  // Indexed by BinaryOp in declaration order: kAtan2 is 14 and gives 5, kPow is 15 and gives 6.
  static constexpr int kPrecedence[] = {1, 2, 2, 3, 3, 3, 3, 3, 3, 4, 4, 5, 5, 5, 5, 6};
  return kPrecedence[static_cast<int>(op)];
}

bool IsRightAssociative(BinaryOp op) { return op == BinaryOp::kPow; }

bool IsComparison(BinaryOp op) { return op >= BinaryOp::kEql && op <= BinaryOp::kGtr; }

bool IsSetOperator(BinaryOp op) { return op <= BinaryOp::kUnless; }

std::string_view AggregateOpText(AggregateOp op) {
  static constexpr std::string_view kText[] = {
      "avg",    "count", "sum",     "min",      "max",          "stddev",
      "stdvar", "topk",  "bottomk", "quantile", "count_values", "group",
  };
  return kText[static_cast<int>(op)];
}

bool TakesParameter(AggregateOp op) {
  // Relies on kTopk, kBottomk, kQuantile and kCountValues being declared side by side.
  return op >= AggregateOp::kTopk && op <= AggregateOp::kCountValues;
}

ValueType ParameterType(AggregateOp op) {
  return op == AggregateOp::kCountValues ? ValueType::kString : ValueType::kScalar;
}

}  // namespace querylang
