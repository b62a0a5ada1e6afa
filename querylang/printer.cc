/*
 * Turns an expression tree into query text by appending to one caller-owned string and never going
 * back over what was written. AppendExpr runs a Printer over the tree, and the Printer hands
 * numbers, timestamps and durations to the free functions at the end, which also work without a
 * tree. Operands get no parentheses for precedence; grouping comes from the paren nodes already in
 * the tree. The conditions under which a clause or matcher is left out match those of
 * OwnPrintedSize, whose count must not exceed what is written here.
 */
#include "querylang/printer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "querylang/matcher_order.h"
#include "querylang/quote.h"
#include "querylang/walker.h"

namespace querylang {
namespace {

void AppendInt(int64_t v, std::string* out) {
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot fail and ec
  // goes unread.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end - buf);
}

void AppendList(const std::vector<std::string>& items, std::string* out) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out->append(", ");
    out->append(items[i]);
  }
}

// Prints on the walk: a node's text before its first child in PreVisit,
// separators in InVisit, and its closing text in PostVisit.
class Printer final : public BasicWalker<Printer, const Expr, NoResult> {
 public:
  explicit Printer(std::string* out) : out_(out) {}

  bool PreVisit(const querylang::Expr& e) {
    switch (e.kind) {
      case NodeKind::kAggregation:
        AggregateOpening(e.As<AggregateExpr>());
        break;
      // Nothing precedes the left operand; the operator is written between the two sides by
      // InVisit.
      case NodeKind::kBinary:
        break;
      case NodeKind::kCall:
        out_->append(e.As<Call>().func->name);
        out_->push_back('(');
        break;
      case NodeKind::kMatrixSelector: {
        const auto& m = e.As<MatrixSelector>();
        Selector(m.name, m.matchers);
        out_->push_back('[');
        AppendDuration(m.range, out_);
        out_->push_back(']');
        Modifiers(m.at, m.offset);
        break;
      }
      case NodeKind::kNumber:
        AppendNumber(e.As<NumberLiteral>().value, out_);
        break;
      case NodeKind::kParen:
        out_->push_back('(');
        break;
      case NodeKind::kString:
        AppendQuoted(e.As<StringLiteral>().value, out_);
        break;
      // The inner expression prints first; the bracketed range and the modifiers follow it in
      // PostVisit.
      case NodeKind::kSubquery:
        break;
      case NodeKind::kUnary:
        out_->push_back(e.As<UnaryExpr>().op == UnaryOp::kMinus ? '-' : '+');
        break;
      case NodeKind::kVectorSelector: {
        const auto& v = e.As<VectorSelector>();
        Selector(v.name, v.matchers);
        Modifiers(v.at, v.offset);
        break;
      }
    }
    return true;
  }

  void InVisit(const querylang::Expr& e, size_t) {
    switch (e.kind) {
      case NodeKind::kAggregation:
      case NodeKind::kCall:
        out_->append(", ");
        break;
      case NodeKind::kBinary:
        BinaryOperator(e.As<BinaryExpr>());
        break;
      default:
        break;
    }
  }

  NoResult PostVisit(const querylang::Expr& e, std::span<NoResult>) {
    switch (e.kind) {
      case NodeKind::kAggregation:
      case NodeKind::kCall:
      case NodeKind::kParen:
        // Closes the parenthesis that PreVisit opened for the same node, also when a call has no
        // arguments: `time()`.
        out_->push_back(')');
        break;
      case NodeKind::kSubquery: {
        const auto& s = e.As<Subquery>();
        out_->push_back('[');
        AppendDuration(s.range, out_);
        out_->push_back(':');
        // A zero step means none was given and prints as `[5m:]`; the colon stays, as it tells a
        // subquery from a range selector.
        if (s.step.count() != 0) AppendDuration(s.step, out_);
        out_->push_back(']');
        Modifiers(s.at, s.offset);
        break;
      }
      default:
        break;
    }
    return {};
  }

 private:
  // The `@` modifier, then the offset: " @ 1609746000", " @ end()",
  // " offset -5m". Either order reads back the same.
  void Modifiers(const std::optional<AtModifier>& at, Duration offset) {
    if (at) {
      out_->append(" @ ");
      switch (at->kind) {
        case AtModifier::Kind::kStart:
          out_->append("start()");
          break;
        case AtModifier::Kind::kEnd:
          out_->append("end()");
          break;
        case AtModifier::Kind::kTimestamp:
          AppendTimestamp(at->seconds, out_);
          break;
      }
    }
    if (offset.count() == 0) return;
    out_->append(" offset ");
    AppendDuration(offset, out_);
  }

  void Selector(const std::string& name, const std::vector<LabelMatcher>& matchers) {
    out_->append(name);
    // The matchers are put in order of their printed texts first, then
    // printed once.
    order_.clear();
    for (const LabelMatcher& m : matchers) {
      // With an empty name nothing else would show this matcher, so it stays between the braces:
      // `{__name__="up"}`.
      if (!name.empty() && m.type == MatchType::kEqual && m.name == "__name__") continue;
      order_.push_back(&m);
    }
    // A selector whose only matcher was hidden prints as the bare name, without `{}`.
    if (order_.empty()) return;
    auto before = [](const LabelMatcher* a, const LabelMatcher* b) {
      return MatcherPrintsBefore(*a, *b);
    };
    // Only the pointers are sorted, so the tree keeps its own matcher order; a list already in
    // order costs one pass.
    if (!std::is_sorted(order_.begin(), order_.end(), before)) {
      std::sort(order_.begin(), order_.end(), before);
    }
    // The first matcher is preceded by the brace and later ones by a comma: `{a="1",b="2"}`.
    char separator = '{';
    for (const LabelMatcher* m : order_) {
      out_->push_back(separator);
      separator = ',';
      out_->append(m->name);
      out_->append(MatchTypeText(m->type));
      AppendQuoted(m->value, out_);
    }
    out_->push_back('}');
  }

  // Everything of an aggregation before its first operand.
  void AggregateOpening(const AggregateExpr& a) {
    out_->append(AggregateOpText(a.op));
    // An empty `without()` must print because it keeps every label apart, while an empty `by`
    // means the same as no clause and is dropped.
    if (a.without) {
      out_->append(" without(");
      AppendList(a.grouping, out_);
      out_->append(") ");
    } else if (!a.grouping.empty()) {
      out_->append(" by(");
      AppendList(a.grouping, out_);
      out_->append(") ");
    }
    out_->push_back('(');
  }

  // The operator and its modifiers between the two sides, with the spaces
  // around them.
  void BinaryOperator(const BinaryExpr& b) {
    out_->push_back(' ');
    out_->append(BinaryOpText(b.op));
    if (b.return_bool) out_->append(" bool");
    // A written clause is printed even when empty: `a ^ ignoring() b` and
    // `a ^ b` are not read alike by every engine.
    if (b.matching &&
        (b.matching->written || b.matching->on || !b.matching->matching_labels.empty())) {
      const VectorMatching& m = *b.matching;
      out_->append(m.on ? " on(" : " ignoring(");
      AppendList(m.matching_labels, out_);
      out_->push_back(')');
      // The group clause prints even with no included labels, since it is what makes the match
      // many-to-one or one-to-many.
      if (m.card == Cardinality::kManyToOne || m.card == Cardinality::kOneToMany) {
        out_->append(m.card == Cardinality::kManyToOne ? " group_left(" : " group_right(");
        AppendList(m.include, out_);
        out_->push_back(')');
      }
    }
    out_->push_back(' ');
  }

  std::string* out_;
  // One selector's printed matchers in print order; the inline capacity
  // covers ordinary selectors without touching the heap.
  boost::container::small_vector<const LabelMatcher*, 8> order_;
};

}  // namespace

void AppendExpr(const Expr& e, std::string* out) { Printer(out).Walk(e); }

std::string Print(const Expr& e) {
  std::string out;
  // Spares short expressions repeated growth; longer text still fits, as the string grows.
  out.reserve(64);
  AppendExpr(e, &out);
  return out;
}

void AppendNumber(double v, std::string* out) {
  if (std::isnan(v)) return out->append("NaN"), void();
  if (std::isinf(v)) return out->append(v > 0 ? "+Inf" : "-Inf"), void();
  // Negative zero compares equal to zero, so only the sign bit tells them apart.
  if (v == 0) return out->append(std::signbit(v) ? "-0" : "0"), void();

  // The shortest digits that read back exactly, in scientific form:
  // [-]d[.ddd]e±XX.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  size_t epos = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading plus, so that sign is skipped while a minus is kept: `1.5e+03`
  // gives 3, `5e-05` gives -5.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // 123456 has exponent 5 and goes on to plain decimal; 1000000 has exponent 6 and prints as
  // `1e+06`.
  if (exp < -4 || exp >= 6) return out->append(sci), void();

  std::string_view mantissa = sci.substr(0, epos);
  if (mantissa[0] == '-') {
    out->push_back('-');
    mantissa.remove_prefix(1);
  }
  // Shortest exact form needs at most 17 digits, so the array cannot overflow.
  char digits[24];
  size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  if (exp < 0) {
    out->append("0.");
    // 0.0025 arrives as `2.5e-03`: two zeros after the point, then the digits 25.
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits, n);
    return;
  }
  size_t int_digits = static_cast<size_t>(exp) + 1;
  // 1500 arrives as digits 15 with four integer places, so two zeros are added; 12.5 has digits
  // 125 and two integer places, so the point goes after 12.
  if (n <= int_digits) {
    out->append(digits, n);
    out->append(int_digits - n, '0');
  } else {
    out->append(digits, int_digits);
    out->push_back('.');
    out->append(digits + int_digits, n - int_digits);
  }
}

void AppendTimestamp(double seconds, std::string* out) {
  // Fixed notation with the fewest digits that read back as the same double,
  // so that Prometheus rounds the same value to milliseconds.
  char buf[400];
  // Fixed notation keeps 1609746000 whole, where AppendNumber would write `1.609746e+09`. The
  // longest finite double takes under 330 characters this way, hence the large buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return AppendNumber(seconds, out);
  out->append(buf, end - buf);
}

void AppendDuration(Duration d, std::string* out) {
  // The count is in nanoseconds and the division truncates toward zero. It also makes the value
  // small enough that negating it below cannot overflow.
  int64_t ms = d.count() / 1'000'000;
  if (ms < 0) {
    out->push_back('-');
    ms = -ms;
  }
  // Ordered from largest to smallest, because the loop stops at the first exact divisor: 5400000
  // ms is no whole number of hours and prints as `90m`, while seven days print as `1w`.
  static constexpr std::pair<int64_t, char const*> kUnits[] = {
      {365LL * 24 * 3600 * 1000, "y"},
      {7LL * 24 * 3600 * 1000, "w"},
      {24LL * 3600 * 1000, "d"},
      {3600LL * 1000, "h"},
      {60LL * 1000, "m"},
      {1000, "s"},
  };
  // Zero is divisible by every unit and would otherwise print as `0y`.
  if (ms == 0) return out->append("0s"), void();
  for (const auto& [size, unit] : kUnits) {
    if (ms % size == 0) {
      AppendInt(ms / size, out);
      out->append(unit);
      return;
    }
  }
  // Reached when the value is not a whole number of seconds: 1500 prints as `1500ms`.
  AppendInt(ms, out);
  out->append("ms");
}

}  // namespace querylang
