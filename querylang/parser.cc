#include "querylang/parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "querylang/lexer.h"
#include "querylang/quote.h"

namespace querylang {
namespace {

// A node under construction, with the facts the type rules and the height
// limit need, so that no rule has to walk the subtree again.
struct Built {
  ExprPtr expr;
  ValueType type = ValueType::kScalar;
  int height = 1;
};

// A selector's name and matchers, read but not yet made into a node.
struct SelectorParts {
  bool present = false;
  std::string name;
  std::vector<LabelMatcher> matchers;
};

// A binary operator read but not yet applied to its operands.
struct PendingOp {
  BinaryOp op;
  bool return_bool = false;
  VectorMatching matching;
};

bool IsScalarOrVector(ValueType t) { return t == ValueType::kScalar || t == ValueType::kVector; }

// Reads a number token: an integer with its base prefix first, then a decimal
// floating-point number.
bool ParseNumber(const Token& t, double* value) {
  std::string_view s = t.text;
  if (t.word) {  // inf or nan, any letter case
    *value = (s[0] == 'i' || s[0] == 'I') ? std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  int base = 10;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    digits = s.substr(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
  }
  int64_t i = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i, base);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) {
    *value = static_cast<double>(i);
    return true;
  }
  if (base == 16) return false;
  double d = 0;
  auto [fptr, fec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (fptr != s.data() + s.size()) return false;
  if (fec == std::errc()) {
    *value = d;
    return true;
  }
  if (fec != std::errc::result_out_of_range) return false;
  // Too large is an error; too small reads as the nearest representable value.
  std::string copy(s);
  d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return false;
  *value = d;
  return true;
}

bool ParseDuration(std::string_view s, Duration* d) {
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t unit = kSecond;
  switch (s.back()) {
    case 'y':
      unit *= 365 * 24 * 3600;
      break;
    case 'w':
      unit *= 7 * 24 * 3600;
      break;
    case 'd':
      unit *= 24 * 3600;
      break;
    case 'h':
      unit *= 3600;
      break;
    case 'm':
      unit *= 60;
      break;
    default:
      break;
  }
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size() - 1, n);
  if (ec != std::errc() || n == 0) return false;
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / unit)) return false;
  *d = Duration(static_cast<int64_t>(n) * unit);
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view input) : lex_(input) { Advance(); }

  ParseResult Run() {
    Built root;
    if (!ParseExpr(&root)) return Failure();
    if (tok_.kind != TokenKind::kEnd) {
      Error("unexpected text after the expression");
      return Failure();
    }
    return ParseResult{std::move(root.expr), {}};
  }

 private:
  void Advance() { tok_ = lex_.Next(); }

  // Records the first failure; always returns false.
  bool Error(std::string_view message) {
    if (!error_.empty()) return false;
    if (tok_.kind == TokenKind::kError) {
      error_ = lex_.error();
    } else {
      error_.assign(message);
      error_ += " at position ";
      error_ += std::to_string(tok_.pos);
    }
    return false;
  }

  ParseResult Failure() {
    if (error_.empty()) error_ = "invalid query";
    return ParseResult{nullptr, std::move(error_)};
  }

  bool Expect(TokenKind kind, std::string_view what) {
    if (tok_.kind != kind) return Error(what);
    Advance();
    return true;
  }

  bool SetHeight(Built* b, int height) {
    if (height > kMaxTreeHeight) return Error("expression nested too deeply");
    b->height = height;
    return true;
  }

  // Expression: operands joined by binary operators, then an optional
  // subquery suffix that applies to the whole chain.
  bool ParseExpr(Built* out) {
    if (++depth_ > kMaxTreeHeight) return Error("expression nested too deeply");
    const size_t op_base = ops_.size();
    Built first;
    if (!ParseOperand(&first)) return false;
    operands_.push_back(std::move(first));
    while (tok_.kind == TokenKind::kBinaryOp) {
      PendingOp p{tok_.op, false, {}};
      Advance();
      if (!ParseModifiers(&p)) return false;
      while (ops_.size() > op_base && BindsFirst(ops_.back().op, p.op)) {
        if (!Reduce()) return false;
      }
      ops_.push_back(std::move(p));
      Built rhs;
      if (!ParseOperand(&rhs)) return false;
      operands_.push_back(std::move(rhs));
    }
    while (ops_.size() > op_base) {
      if (!Reduce()) return false;
    }
    *out = std::move(operands_.back());
    operands_.pop_back();
    if (tok_.kind == TokenKind::kLeftBracket) {
      bool separator = false;
      Duration range, step;
      if (!ParseBrackets(&range, &separator, &step)) return false;
      if (!separator) return Error("a range applies only to a vector selector");
      if (!MakeSubquery(out, range, step) || !ParseOffset(out)) return false;
    }
    --depth_;
    return true;
  }

  // Whether the operator on the stack takes its operands before `incoming`.
  static bool BindsFirst(BinaryOp stacked, BinaryOp incoming) {
    int a = Precedence(stacked), b = Precedence(incoming);
    return a > b || (a == b && !IsRightAssociative(incoming));
  }

  bool ParseModifiers(PendingOp* p) {
    p->matching.card = IsSetOperator(p->op) ? Cardinality::kManyToMany : Cardinality::kOneToOne;
    if (tok_.kind == TokenKind::kBool) {
      if (!IsComparison(p->op)) return Error("bool is allowed only after a comparison");
      p->return_bool = true;
      Advance();
    }
    if (tok_.kind != TokenKind::kOn && tok_.kind != TokenKind::kIgnoring) return true;
    p->matching.on = tok_.kind == TokenKind::kOn;
    Advance();
    if (!ParseLabelList(&p->matching.matching_labels)) return false;
    if (tok_.kind != TokenKind::kGroupLeft && tok_.kind != TokenKind::kGroupRight) return true;
    p->matching.card =
        tok_.kind == TokenKind::kGroupLeft ? Cardinality::kManyToOne : Cardinality::kOneToMany;
    Advance();
    if (tok_.kind == TokenKind::kLeftParen && !ParseLabelList(&p->matching.include)) return false;
    if (p->matching.on) {
      for (const std::string& l : p->matching.include) {
        if (std::ranges::find(p->matching.matching_labels, l) !=
            p->matching.matching_labels.end()) {
          return Error("label must not occur in both on and group lists");
        }
      }
    }
    return true;
  }

  bool ParseLabelList(std::vector<std::string>* labels) {
    if (!Expect(TokenKind::kLeftParen, "( expected")) return false;
    if (tok_.kind == TokenKind::kRightParen) {
      Advance();
      return true;
    }
    for (;;) {
      if (!tok_.word || tok_.kind == TokenKind::kMetricIdentifier) {
        return Error("label name expected");
      }
      labels->emplace_back(tok_.text);
      Advance();
      if (tok_.kind == TokenKind::kRightParen) {
        Advance();
        return true;
      }
      if (!Expect(TokenKind::kComma, ", or ) expected")) return false;
    }
  }

  // Applies the topmost pending operator to the two topmost operands.
  bool Reduce() {
    PendingOp p = std::move(ops_.back());
    ops_.pop_back();
    Built rhs = std::move(operands_.back());
    operands_.pop_back();
    Built& lhs = operands_.back();
    const ValueType lt = lhs.type, rt = rhs.type;
    if (!IsScalarOrVector(lt) || !IsScalarOrVector(rt)) {
      return Error("binary operands must be scalars or instant vectors");
    }
    if (IsComparison(p.op) && !p.return_bool && lt == ValueType::kScalar &&
        rt == ValueType::kScalar) {
      return Error("comparison between scalars requires bool");
    }
    auto node = std::make_unique<BinaryExpr>();
    if (lt != ValueType::kVector || rt != ValueType::kVector) {
      if (!p.matching.matching_labels.empty()) {
        return Error("vector matching applies only between instant vectors");
      }
      if (IsSetOperator(p.op)) return Error("set operators apply only to instant vectors");
    } else {
      if (IsSetOperator(p.op) && p.matching.card != Cardinality::kManyToMany) {
        return Error("no grouping allowed for set operators");
      }
      node->matching = std::move(p.matching);
    }
    if (!SetHeight(&lhs, 1 + std::max(lhs.height, rhs.height))) return false;
    node->op = p.op;
    node->return_bool = p.return_bool;
    node->lhs = std::move(lhs.expr);
    node->rhs = std::move(rhs.expr);
    lhs.expr = std::move(node);
    lhs.type = lt == ValueType::kScalar && rt == ValueType::kScalar ? ValueType::kScalar
                                                                    : ValueType::kVector;
    return true;
  }

  // Operand: signs, then a parenthesised expression or a primary with its
  // suffixes.
  bool ParseOperand(Built* out) {
    const size_t sign_base = signs_.size();
    while (tok_.kind == TokenKind::kBinaryOp &&
           (tok_.op == BinaryOp::kAdd || tok_.op == BinaryOp::kSub)) {
      signs_.push_back(tok_.op == BinaryOp::kAdd ? UnaryOp::kPlus : UnaryOp::kMinus);
      Advance();
    }
    if (tok_.kind == TokenKind::kLeftParen) {
      Advance();
      Built inner;
      if (!ParseExpr(&inner)) return false;
      if (!Expect(TokenKind::kRightParen, ") expected")) return false;
      out->type = inner.type;
      out->expr = std::make_unique<ParenExpr>(std::move(inner.expr));
      if (!SetHeight(out, inner.height + 1)) return false;
    } else if (!ParsePrimary(out)) {
      return false;
    }
    while (signs_.size() > sign_base) {
      UnaryOp sign = signs_.back();
      signs_.pop_back();
      if (NumberLiteral* n = out->expr->If<NumberLiteral>()) {
        if (sign == UnaryOp::kMinus) n->value = -n->value;
        continue;
      }
      if (!IsScalarOrVector(out->type)) return Error("a sign applies only to scalars and vectors");
      out->expr = std::make_unique<UnaryExpr>(sign, std::move(out->expr));
      if (!SetHeight(out, out->height + 1)) return false;
    }
    return true;
  }

  bool ParsePrimary(Built* out) {
    SelectorParts selector;
    switch (tok_.kind) {
      case TokenKind::kNumber: {
        double v;
        if (!ParseNumber(tok_, &v)) return Error("bad number");
        out->expr = std::make_unique<NumberLiteral>(v);
        out->type = ValueType::kScalar;
        Advance();
        break;
      }
      case TokenKind::kString: {
        std::string value;
        if (!Unquote(tok_.text, &value, &unquote_error_)) return Error(unquote_error_);
        out->expr = std::make_unique<StringLiteral>(std::move(value));
        out->type = ValueType::kString;
        Advance();
        break;
      }
      case TokenKind::kAggregate:
        if (!ParseAggregate(out)) return false;
        break;
      case TokenKind::kIdentifier: {
        std::string_view name = tok_.text;
        Advance();
        if (tok_.kind == TokenKind::kLeftParen) {
          if (!ParseCall(name, out)) return false;
        } else if (!ParseSelector(name, &selector)) {
          return false;
        }
        break;
      }
      case TokenKind::kMetricIdentifier: {
        std::string_view name = tok_.text;
        Advance();
        if (!ParseSelector(name, &selector)) return false;
        break;
      }
      case TokenKind::kLeftBrace:
        if (!ParseSelector({}, &selector)) return false;
        break;
      default:
        return Error("expression expected");
    }
    // A selector becomes a node only once its suffix is known, so that a
    // range makes the matrix selector directly.
    if (tok_.kind == TokenKind::kLeftBracket) {
      bool separator = false;
      Duration range, step;
      if (!ParseBrackets(&range, &separator, &step)) return false;
      if (!separator) {
        if (!selector.present) return Error("a range applies only to a vector selector");
        auto ms = std::make_unique<MatrixSelector>();
        ms->name = std::move(selector.name);
        ms->matchers = std::move(selector.matchers);
        ms->range = range;
        out->expr = std::move(ms);
        out->type = ValueType::kMatrix;
        selector.present = false;
      } else {
        if (selector.present) MakeVectorSelector(&selector, out);
        if (!MakeSubquery(out, range, step)) return false;
      }
    }
    if (selector.present) MakeVectorSelector(&selector, out);
    if (tok_.kind == TokenKind::kOffset) {
      NodeKind k = out->expr->kind;
      if (k != NodeKind::kVectorSelector && k != NodeKind::kMatrixSelector &&
          k != NodeKind::kSubquery) {
        return Error("offset applies only to selectors and subqueries");
      }
      if (!ParseOffset(out)) return false;
    }
    return true;
  }

  // `[` duration [separator [duration]] `]`.
  bool ParseBrackets(Duration* range, bool* separator, Duration* step) {
    Advance();  // the '['
    if (tok_.kind != TokenKind::kDuration) return Error("duration expected");
    if (!ParseDuration(tok_.text, range)) return Error("bad duration");
    Advance();
    *separator = false;
    *step = Duration(0);
    if (tok_.kind == TokenKind::kColon) {
      *separator = true;
      Advance();
      if (tok_.kind == TokenKind::kDuration) {
        if (!ParseDuration(tok_.text, step)) return Error("bad duration");
        Advance();
      }
    }
    return Expect(TokenKind::kRightBracket, "] expected");
  }

  bool MakeSubquery(Built* b, Duration range, Duration step) {
    if (b->type != ValueType::kVector) return Error("subquery requires an instant vector");
    auto sq = std::make_unique<Subquery>();
    sq->expr = std::move(b->expr);
    sq->range = range;
    sq->step = step;
    b->expr = std::move(sq);
    b->type = ValueType::kMatrix;
    return SetHeight(b, b->height + 1);
  }

  // An optional `offset d` after a selector or subquery.
  bool ParseOffset(Built* b) {
    if (tok_.kind != TokenKind::kOffset) return true;
    Advance();
    if (tok_.kind != TokenKind::kDuration) return Error("duration expected after offset");
    Duration d;
    if (!ParseDuration(tok_.text, &d)) return Error("bad duration");
    Advance();
    switch (b->expr->kind) {
      case NodeKind::kVectorSelector:
        b->expr->As<VectorSelector>().offset = d;
        return true;
      case NodeKind::kMatrixSelector:
        b->expr->As<MatrixSelector>().offset = d;
        return true;
      case NodeKind::kSubquery:
        b->expr->As<Subquery>().offset = d;
        return true;
      default:
        return Error("offset applies only to selectors and subqueries");
    }
  }

  void MakeVectorSelector(SelectorParts* parts, Built* out) {
    auto vs = std::make_unique<VectorSelector>();
    vs->name = std::move(parts->name);
    vs->matchers = std::move(parts->matchers);
    out->expr = std::move(vs);
    out->type = ValueType::kVector;
    parts->present = false;
  }

  bool ParseSelector(std::string_view name, SelectorParts* vs) {
    vs->name.assign(name);
    // Room for the usual few matchers, the name's and the one scoping adds.
    vs->matchers.reserve(4);
    if (tok_.kind == TokenKind::kLeftBrace) {
      Advance();
      while (tok_.kind != TokenKind::kRightBrace) {
        if (tok_.kind != TokenKind::kLabelName) return Error("label name expected");
        std::string_view label = tok_.text;
        if (!name.empty() && label == "__name__") {
          return Error("metric name given twice");
        }
        Advance();
        MatchType type;
        switch (tok_.kind) {
          case TokenKind::kAssign:
            type = MatchType::kEqual;
            break;
          case TokenKind::kBinaryOp:  // the lexer gives != between braces only this way
            type = MatchType::kNotEqual;
            break;
          case TokenKind::kRegexMatch:
            type = MatchType::kRegexMatch;
            break;
          case TokenKind::kRegexNoMatch:
            type = MatchType::kRegexNoMatch;
            break;
          default:
            return Error("match operator expected");
        }
        Advance();
        if (tok_.kind != TokenKind::kString) return Error("string expected");
        std::string value;
        if (!Unquote(tok_.text, &value, &unquote_error_)) return Error(unquote_error_);
        auto m = LabelMatcher::Make(type, std::string(label), std::move(value), &unquote_error_);
        if (!m) return Error(unquote_error_);
        vs->matchers.push_back(std::move(*m));
        Advance();
        if (tok_.kind == TokenKind::kComma) {
          Advance();
        } else if (tok_.kind != TokenKind::kRightBrace) {
          return Error(", or } expected");
        }
      }
      Advance();
    }
    if (!name.empty()) vs->matchers.push_back(LabelMatcher::Equal("__name__", std::string(name)));
    if (vs->matchers.empty()) return Error("vector selector needs at least one matcher");
    if (std::ranges::all_of(vs->matchers, &LabelMatcher::MatchesEmpty)) {
      return Error("vector selector needs a matcher that does not match the empty value");
    }
    vs->present = true;
    return true;
  }

  bool ParseCall(std::string_view name, Built* out) {
    const Function* f = LookupFunction(name);
    if (f == nullptr) return Error("unknown function");
    Advance();  // the '('
    auto call = std::make_unique<Call>(f);
    int height = 0;
    if (tok_.kind == TokenKind::kRightParen) {
      Advance();
    } else {
      for (;;) {
        Built arg;
        if (!ParseExpr(&arg)) return false;
        if (call->args.size() >= f->MaxArgs()) return Error("too many arguments");
        if (arg.type != f->ArgType(call->args.size())) return Error("wrong argument type");
        height = std::max(height, arg.height);
        call->args.push_back(std::move(arg.expr));
        if (tok_.kind == TokenKind::kComma) {
          Advance();
        } else if (!Expect(TokenKind::kRightParen, ", or ) expected")) {
          return false;
        } else {
          break;
        }
      }
    }
    if (!f->AcceptsArgCount(call->args.size())) return Error("wrong number of arguments");
    out->expr = std::move(call);
    out->type = f->return_type;
    return SetHeight(out, height + 1);
  }

  bool ParseGrouping(AggregateExpr* agg) {
    agg->without = tok_.kind == TokenKind::kWithout;
    Advance();
    return ParseLabelList(&agg->grouping);
  }

  bool ParseAggregate(Built* out) {
    auto agg = std::make_unique<AggregateExpr>();
    agg->op = tok_.agg;
    Advance();
    bool grouped = false;
    if (tok_.kind == TokenKind::kBy || tok_.kind == TokenKind::kWithout) {
      if (!ParseGrouping(agg.get())) return false;
      grouped = true;
    }
    if (!Expect(TokenKind::kLeftParen, "( expected")) return false;
    int height = 0;
    if (TakesParameter(agg->op)) {
      Built param;
      if (!ParseExpr(&param)) return false;
      if (param.type != ParameterType(agg->op)) return Error("wrong parameter type");
      if (!Expect(TokenKind::kComma, ", expected")) return false;
      height = param.height;
      agg->param = std::move(param.expr);
    }
    Built inner;
    if (!ParseExpr(&inner)) return false;
    if (inner.type != ValueType::kVector) return Error("aggregation requires an instant vector");
    if (!Expect(TokenKind::kRightParen, ") expected")) return false;
    height = std::max(height, inner.height);
    agg->expr = std::move(inner.expr);
    if (tok_.kind == TokenKind::kBy || tok_.kind == TokenKind::kWithout) {
      if (grouped) return Error("only one grouping clause is allowed");
      if (!ParseGrouping(agg.get())) return false;
    }
    out->expr = std::move(agg);
    out->type = ValueType::kVector;
    return SetHeight(out, height + 1);
  }

  Lexer lex_;
  Token tok_;
  int depth_ = 0;
  // Stacks shared by all nesting levels; inline capacity covers ordinary
  // queries without touching the heap.
  boost::container::small_vector<Built, 8> operands_;
  boost::container::small_vector<PendingOp, 4> ops_;
  boost::container::small_vector<UnaryOp, 8> signs_;
  std::string error_;
  std::string unquote_error_;
};

}  // namespace

ParseResult Parse(std::string_view query) { return Parser(query).Run(); }

}  // namespace querylang
