#include "cmd/scopegate/adjust.h"

#include <algorithm>

#include "querylang/parser.h"
#include "querylang/printer.h"

namespace scopegate {

using querylang::LabelMatcher;
using querylang::MatchType;
using querylang::NodeKind;

AdjustResult ExpressionAdjuster::Adjust(std::string_view query) const {
  querylang::ParseResult parsed = querylang::Parse(query);
  AdjustResult result;
  if (!parsed.ok()) {
    result.error = std::move(parsed.error);
    return result;
  }
  radjust(parsed.expr.get());
  result.ok = true;
  result.text.reserve(query.size() + 32);
  querylang::AppendExpr(*parsed.expr, &result.text);
  return result;
}

void ExpressionAdjuster::radjust(querylang::Expr* expr) const {
  switch (expr->kind) {
    case NodeKind::kVectorSelector: {
      auto& v = expr->As<querylang::VectorSelector>();
      v.matchers = adjustPayload(std::move(v.matchers));
      return;
    }
    case NodeKind::kMatrixSelector: {
      auto& m = expr->As<querylang::MatrixSelector>();
      m.matchers = adjustPayload(std::move(m.matchers));
      return;
    }
    case NodeKind::kAggregation: {
      auto& a = expr->As<querylang::AggregateExpr>();
      if (a.param != nullptr) radjust(a.param.get());
      radjust(a.expr.get());
      return;
    }
    case NodeKind::kCall:
      for (auto& arg : expr->As<querylang::Call>().args) radjust(arg.get());
      return;
    case NodeKind::kBinary: {
      auto& b = expr->As<querylang::BinaryExpr>();
      radjust(b.lhs.get());
      radjust(b.rhs.get());
      return;
    }
    case NodeKind::kUnary:
      radjust(expr->As<querylang::UnaryExpr>().expr.get());
      return;
    case NodeKind::kParen:
      radjust(expr->As<querylang::ParenExpr>().expr.get());
      return;
    case NodeKind::kSubquery:
      radjust(expr->As<querylang::Subquery>().expr.get());
      return;
    case NodeKind::kNumber:
    case NodeKind::kString:
      return;
  }
}

std::vector<LabelMatcher> ExpressionAdjuster::adjustPayload(
    std::vector<LabelMatcher> matchers) const {
  auto found = std::ranges::find(matchers, kProjectLabel, &LabelMatcher::name);
  if (scope_.empty()) {
    if (found != matchers.end()) matchers.erase(found);
    return matchers;
  }
  if (found != matchers.end()) {
    if (found->value == scope_) {
      if (found->type == MatchType::kEqual) return matchers;
    } else {
      // Only the printed text of a cleared matcher matters from here on.
      found->value.clear();
    }
  }
  matchers.push_back(LabelMatcher::Equal(std::string(kProjectLabel), scope_));
  return matchers;
}

}  // namespace scopegate
