#include "querylang/ast.h"

#include <re2/re2.h>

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

std::optional<LabelMatcher> LabelMatcher::Make(MatchType type, std::string name, std::string value,
                                               std::string* error) {
  LabelMatcher m{type, std::move(name), std::move(value), nullptr};
  if (type == MatchType::kRegexMatch || type == MatchType::kRegexNoMatch) {
    RE2::Options options;  // UTF-8, Perl classes and \p{...} Unicode classes
    options.set_log_errors(false);
    std::string pattern;
    pattern.reserve(m.value.size() + 6);
    pattern.append("^(?:").append(m.value).append(")$");
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) {
      *error = "invalid regular expression in matcher " + m.name + ": " + re->error();
      return std::nullopt;
    }
    m.regex = std::move(re);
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
      return regex != nullptr && RE2::FullMatch("", *regex);
    case MatchType::kRegexNoMatch:
      return regex != nullptr && !RE2::FullMatch("", *regex);
  }
  return false;
}

ValueType TypeOf(const Expr& e) {
  // Parentheses and signs take their operand's type; iterate down instead of
  // recursing so that hand-built deep chains are safe too.
  const Expr* n = &e;
  for (;;) {
    switch (n->kind) {
      case NodeKind::kAggregation:
      case NodeKind::kVectorSelector:
        return ValueType::kVector;
      case NodeKind::kBinary: {
        const auto& b = n->As<BinaryExpr>();
        return TypeOf(*b.lhs) == ValueType::kScalar && TypeOf(*b.rhs) == ValueType::kScalar
                   ? ValueType::kScalar
                   : ValueType::kVector;
      }
      case NodeKind::kCall:
        return n->As<Call>().func->return_type;
      case NodeKind::kMatrixSelector:
      case NodeKind::kSubquery:
        return ValueType::kMatrix;
      case NodeKind::kNumber:
        return ValueType::kScalar;
      case NodeKind::kString:
        return ValueType::kString;
      case NodeKind::kParen:
        n = n->As<ParenExpr>().expr.get();
        break;
      case NodeKind::kUnary:
        n = n->As<UnaryExpr>().expr.get();
        break;
    }
  }
}

}  // namespace querylang
