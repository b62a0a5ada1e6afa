#include "querylang/printed_size.h"

#include "querylang/lexer.h"

namespace querylang {
namespace {

// ", "-separated names.
size_t ListSize(const std::vector<std::string>& items) {
  size_t n = items.empty() ? 0 : 2 * (items.size() - 1);
  for (const std::string& s : items) n += s.size();
  return n;
}

// The matchers between braces, with the braces; the __name__ equality
// matcher of a named selector is hidden behind the name.
size_t MatchersSize(const std::string& name, const std::vector<LabelMatcher>& matchers) {
  size_t n = 0, printed = 0;
  for (const LabelMatcher& m : matchers) {
    if (!name.empty() && m.type == MatchType::kEqual && m.name == "__name__") continue;
    n += m.name.size() + MatchTypeText(m.type).size() + m.value.size() + 2;
    ++printed;
  }
  return printed == 0 ? 0 : n + printed + 1;  // the separators and the two braces
}

// " @ t" and " offset d": a timestamp prints at least one digit, a duration
// a number and a unit.
size_t ModifiersSize(const std::optional<AtModifier>& at, Duration offset) {
  size_t n = 0;
  if (at) n += at->kind == AtModifier::Kind::kTimestamp ? 4 : 8;  // " @ 5", " @ end()"
  if (offset.count() != 0) n += 10;                               // " offset 5m"
  return n;
}

}  // namespace

size_t OwnPrintedSize(const Expr& e) {
  switch (e.kind) {
    case NodeKind::kAggregation: {
      const auto& a = e.As<AggregateExpr>();
      size_t n = AggregateOpText(a.op).size() + 2;  // "sum(" ")"
      if (a.param != nullptr) n += 2;               // ", "
      if (a.without) {
        n += 11 + ListSize(a.grouping);  // " without(" ") "
      } else if (!a.grouping.empty()) {
        n += 6 + ListSize(a.grouping);  // " by(" ") "
      }
      return n;
    }
    case NodeKind::kBinary: {
      const auto& b = e.As<BinaryExpr>();
      size_t n = BinaryOpText(b.op).size() + 2;
      if (b.return_bool) n += 5;  // " bool"
      if (b.matching &&
          (b.matching->written || b.matching->on || !b.matching->matching_labels.empty())) {
        const VectorMatching& m = *b.matching;
        n += (m.on ? 5 : 11) + ListSize(m.matching_labels);  // " on(" ")", " ignoring(" ")"
        if (m.card == Cardinality::kManyToOne) n += 13 + ListSize(m.include);
        if (m.card == Cardinality::kOneToMany) n += 14 + ListSize(m.include);
      }
      return n;
    }
    case NodeKind::kCall: {
      const auto& c = e.As<Call>();
      return c.func->name.size() + 2 + (c.args.empty() ? 0 : 2 * (c.args.size() - 1));
    }
    case NodeKind::kMatrixSelector: {
      const auto& m = e.As<MatrixSelector>();
      return m.name.size() + MatchersSize(m.name, m.matchers) + 4 + ModifiersSize(m.at, m.offset);
    }
    case NodeKind::kNumber:
      return 1;
    case NodeKind::kParen:
      return 2;
    case NodeKind::kString:
      return e.As<StringLiteral>().value.size() + 2;
    case NodeKind::kSubquery: {
      const auto& s = e.As<Subquery>();
      return 5 + ModifiersSize(s.at, s.offset);  // "[5m:]"
    }
    case NodeKind::kUnary:
      return 1;
    case NodeKind::kVectorSelector: {
      const auto& v = e.As<VectorSelector>();
      return v.name.size() + MatchersSize(v.name, v.matchers) + ModifiersSize(v.at, v.offset);
    }
  }
  return 0;
}

size_t AddedMatcherSize(const std::vector<LabelMatcher>& matchers, std::string_view label,
                        std::string_view value) {
  if (label.empty()) return 0;
  for (const LabelMatcher& m : matchers) {
    if (m.type == MatchType::kEqual && m.name == label && m.value == value) return 0;
  }
  // `label="value"` and a separator; at least one brace more when the selector
  // printed none (its only matcher the hidden name).
  return label.size() + value.size() + 4;
}

size_t TokensPrintedSize(std::string_view query, size_t stop_above, std::string_view label,
                         std::string_view value) {
  const size_t added = label.empty() ? 0 : label.size() + value.size() + 4;
  Lexer lex(query);
  size_t n = 0;
  TokenKind prev = TokenKind::kEnd;
  bool in_braces = false;
  bool label_seen = false;       // the braces being read name `label`
  bool in_list = false;          // the labels of a by, without, on, ignoring or group clause
  bool by_list = false;          // ... of a `by`, which prints nothing when empty
  bool named = false;            // `prev` is a name that begins a selector unless a call follows
  bool matching_list = false;    // the list being read is of an on, ignoring or group clause
  bool closed_matching = false;  // `prev` closed such a list: an operand is due
  while (n <= stop_above) {
    const Token& t = lex.Next();
    const bool after_matching_list = closed_matching;
    closed_matching = false;
    if (named && t.kind != TokenKind::kLeftParen && t.kind != TokenKind::kLeftBrace) {
      n += added;  // a selector without braces
    }
    named = false;
    switch (t.kind) {
      case TokenKind::kEnd:
      case TokenKind::kError:
        return n;
      case TokenKind::kIdentifier:
      case TokenKind::kMetricIdentifier:
        n += t.text.size();
        named = !in_braces && !in_list;
        break;
      case TokenKind::kLabelName:
        n += t.text.size();
        if (t.text == label) label_seen = true;
        break;
      case TokenKind::kAggregate:
      case TokenKind::kAssign:
      case TokenKind::kRegexMatch:
      case TokenKind::kRegexNoMatch:
      case TokenKind::kOffset:
      case TokenKind::kWithout:
      case TokenKind::kOn:
      case TokenKind::kIgnoring:
      case TokenKind::kGroupLeft:
      case TokenKind::kGroupRight:
      case TokenKind::kBool:
      case TokenKind::kAt:
        n += t.text.size();
        break;
      case TokenKind::kBinaryOp:
        if (in_braces || t.word) {
          // `!=` between braces is a match operator; and, or, unless may
          // name a metric.
          n += t.text.size();
        } else if (t.op == BinaryOp::kAdd || t.op == BinaryOp::kSub) {
          // Binary only after an operand; elsewhere a sign, which folds
          // into a number literal.
          const bool after_operand =
              prev == TokenKind::kIdentifier || prev == TokenKind::kMetricIdentifier ||
              prev == TokenKind::kNumber || prev == TokenKind::kString ||
              prev == TokenKind::kDuration ||
              (prev == TokenKind::kRightParen && !after_matching_list) ||
              prev == TokenKind::kRightBrace || prev == TokenKind::kRightBracket;
          if (after_operand) n += 3;
        } else {
          n += t.text.size() + 2;
        }
        break;
      case TokenKind::kNumber:
        n += 1;
        break;
      case TokenKind::kDuration:
      case TokenKind::kString:
        n += 2;
        break;
      case TokenKind::kLeftParen:
        if (prev == TokenKind::kBy || prev == TokenKind::kWithout || prev == TokenKind::kOn ||
            prev == TokenKind::kIgnoring || prev == TokenKind::kGroupLeft ||
            prev == TokenKind::kGroupRight) {
          in_list = true;
          by_list = prev == TokenKind::kBy;
          matching_list = prev != TokenKind::kBy && prev != TokenKind::kWithout;
        }
        if (!by_list) n += 1;
        break;
      case TokenKind::kRightParen:
        if (!by_list) n += 1;
        closed_matching = matching_list;
        in_list = by_list = matching_list = false;
        break;
      case TokenKind::kLeftBrace:
        in_braces = true;
        label_seen = false;
        break;
      case TokenKind::kRightBrace:
        in_braces = false;
        if (!label_seen) n += added;
        break;
      case TokenKind::kLeftBracket:
      case TokenKind::kRightBracket:
      case TokenKind::kColon:
        n += 1;
        break;
      case TokenKind::kComma:
      case TokenKind::kBy:
        break;
    }
    prev = t.kind;
  }
  return n;
}

}  // namespace querylang
