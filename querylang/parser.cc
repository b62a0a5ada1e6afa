#include "querylang/parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "platform/text/ascii.h"
#include "querylang/lexer.h"
#include "querylang/printed_size.h"
#include "querylang/quote.h"
#include "querylang/regex_cache.h"
#include "querylang/tree_size.h"

namespace querylang {
namespace {

// A node under construction, with the facts the type rules and the height
// limit need, so that no rule has to walk the subtree again.
struct Built {
  ExprPtr expr;
  ValueType type = ValueType::kScalar;
  int height = 1;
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

// A duration as Prometheus writes it: whole numbers with the units y, w, d,
// h, m, s and ms, each at most once and in that order (1h30m, 500ms, 2w1d).
// The total must be positive and fit a signed 64-bit count of nanoseconds.
bool ParseDuration(std::string_view s, Duration* d) {
  struct Unit {
    std::string_view name;
    int64_t ms;
  };
  static constexpr Unit kUnits[] = {
      {"y", 365LL * 24 * 3600 * 1000},
      {"w", 7LL * 24 * 3600 * 1000},
      {"d", 24LL * 3600 * 1000},
      {"h", 3600LL * 1000},
      {"m", 60LL * 1000},
      {"s", 1000},
      {"ms", 1},
  };
  constexpr int64_t kNanosPerMilli = 1'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  size_t next_unit = 0;  // units must come in table order
  while (!s.empty()) {
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ptr == s.data()) return false;
    s.remove_prefix(ptr - s.data());
    size_t u = next_unit;
    // "m" is a prefix of "ms": take the longest unit that matches here.
    while (u < std::size(kUnits) &&
           !(s.starts_with(kUnits[u].name) && !(kUnits[u].name == "m" && s.starts_with("ms")))) {
      ++u;
    }
    if (u == std::size(kUnits)) return false;
    s.remove_prefix(kUnits[u].name.size());
    next_unit = u + 1;
    const int64_t unit_ns = kUnits[u].ms * kNanosPerMilli;
    if (ec != std::errc() || n > static_cast<uint64_t>(kMax / unit_ns)) return false;
    const int64_t part = static_cast<int64_t>(n) * unit_ns;
    if (part > kMax - total) return false;
    total += part;
  }
  if (total == 0) return false;
  *d = Duration(total);
  return true;
}

bool IsRegex(const LabelMatcher& m) {
  return m.type == MatchType::kRegexMatch || m.type == MatchType::kRegexNoMatch;
}

// Whether every matcher accepts the empty value. The regular expressions
// are run last, and only when no plain matcher settles it. (A named
// selector never needs asking: its __name__ matcher rejects the empty
// value.)
bool AllMatchEmpty(const std::vector<LabelMatcher>& matchers) {
  for (const LabelMatcher& m : matchers) {
    if (!IsRegex(m) && !m.MatchesEmpty()) return false;
  }
  for (const LabelMatcher& m : matchers) {
    if (IsRegex(m) && !m.MatchesEmpty()) return false;
  }
  return true;
}

class Parser {
 public:
  Parser(std::string_view input, const ParseOptions& options, RegexBudget* budget)
      : lex_(input),
        tok_(lex_.current()),
        options_(options),
        budget_(budget),
        tree_limit_(options.max_tree_bytes.value_or(TreeLimitFor(input.size()))),
        input_size_(input.size()) {
    Advance();
  }

  ~Parser() {
    if (options_.tree_bytes != nullptr) *options_.tree_bytes = tree_bytes_;
  }

  ParseResult Run() {
    Built root;
    if (!ParseExpr(&root)) return Failure();
    if (tok_.kind != TokenKind::kEnd) {
      Error("unexpected text after the expression");
      return Failure();
    }
    return std::move(root.expr);
  }

 private:
  void Advance() { lex_.Next(); }

  // Records the first failure; always returns false.
  bool Error(std::string_view message) {
    if (failed_) return false;
    failed_ = true;
    error_.position = tok_.pos;
    if (tok_.kind == TokenKind::kError) {
      error_.text = lex_.error();
    } else {
      error_.text.assign(message);
      error_.text += " at position ";
      error_.text += std::to_string(tok_.pos);
    }
    return false;
  }

  ParseResult Failure() {
    if (!failed_) error_.text = "invalid query";
    return std::move(error_);
  }

  bool Expect(TokenKind kind, std::string_view what) {
    if (tok_.kind != kind) return Error(what);
    Advance();
    return true;
  }

  // Counts `n` more bytes of the printed text; fails once they are more than
  // the options allow.
  bool Printed(size_t n) {
    printed_ += n;
    if (printed_ <= options_.max_printed) return true;
    if (failed_) return false;
    failed_ = true;
    error_.position = tok_.pos;
    error_.limit = true;
    error_.printed = printed_;
    error_.text = "printed query of at least " + std::to_string(printed_) +
                  " bytes exceeds the limit of " + std::to_string(options_.max_printed) + " bytes";
    return false;
  }

  // Counts `n` more bytes of tree memory; fails once they are more than the
  // limit allows.
  bool Counted(size_t n) {
    tree_bytes_ += n;
    return tree_bytes_ <= tree_limit_ || OverTreeLimit();
  }

  // Records the refusal of the tree's size; always returns false.
  [[gnu::cold, gnu::noinline]] bool OverTreeLimit() {
    if (failed_) return false;
    failed_ = true;
    error_.position = tok_.pos;
    error_.limit = true;
    error_.text = "query of " + std::to_string(input_size_) + " bytes builds a tree of at least " +
                  std::to_string(tree_bytes_) + " bytes, over its limit of " +
                  std::to_string(tree_limit_) + " bytes";
    return false;
  }

  // Counts node `e` once its lists' elements were counted as they were read.
  bool CountedNode(const Expr& e, size_t listed) { return Counted(OwnTreeBytes(e) - listed); }

  // Makes room for one more element of `list`, counted before it is taken:
  // a list that would grow past the limit is refused before it grows.
  template <typename T>
  bool RoomForOneMore(std::vector<T>& list) {
    if (list.size() < list.capacity()) return true;
    const size_t room = list.capacity(), more = room < 4 ? 4 : 2 * room;
    if (!Counted(ChunkBytes(more * sizeof(T)) - ChunkBytes(room * sizeof(T)))) return false;
    list.reserve(more);
    return true;
  }

  static size_t Listed(const std::vector<std::string>& labels) { return LabelListBytes(labels); }

  bool SetHeight(Built* b, int height) {
    if (height > kMaxTreeHeight) return Error("expression nested too deeply");
    b->height = height;
    return true;
  }

  // Expression: operands joined by binary operators.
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
    p->matching.written = true;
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
    // The list's room and names are counted as they grow; the node that
    // takes the list over counts the rest of itself.
    // Label names separated by commas, with an optional trailing comma. Any
    // word that is a valid label name counts, keywords included, but not the
    // numbers inf and nan.
    for (;;) {
      if (!tok_.word || tok_.kind == TokenKind::kMetricIdentifier ||
          tok_.kind == TokenKind::kNumber) {
        return Error("label name expected");
      }
      if (!RoomForOneMore(*labels) || !Counted(StringHeapBytes(labels->emplace_back(tok_.text)))) {
        return false;
      }
      Advance();
      if (tok_.kind == TokenKind::kComma) Advance();
      if (tok_.kind == TokenKind::kRightParen) {
        Advance();
        return true;
      }
      if (!tok_.word) return Error(", or ) expected");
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
      // A clause written beside a scalar is kept: it is printed as written.
      if (p.matching.written) node->matching = std::move(p.matching);
    } else {
      if (IsSetOperator(p.op) && p.matching.card != Cardinality::kManyToMany) {
        return Error("no grouping allowed for set operators");
      }
      node->matching = std::move(p.matching);
    }
    if (!SetHeight(&lhs, 1 + std::max(lhs.height, rhs.height))) return false;
    node->op = p.op;
    node->return_bool = p.return_bool;
    if (!Printed(OwnPrintedSize(*node))) return false;
    if (!CountedNode(*node, node->matching ? Listed(node->matching->matching_labels) +
                                                 Listed(node->matching->include)
                                           : 0)) {
      return false;
    }
    node->lhs = std::move(lhs.expr);
    node->rhs = std::move(rhs.expr);
    lhs.expr = std::move(node);
    lhs.type = lt == ValueType::kScalar && rt == ValueType::kScalar ? ValueType::kScalar
                                                                    : ValueType::kVector;
    return true;
  }

  // Operand: signs, then a parenthesised expression or a primary, then its
  // suffixes. The suffixes bind tighter than signs and binary operators:
  // `-foo offset 5m` is the sign of `foo offset 5m`, `a + b[5m:]` adds a
  // subquery of b.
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
      if (!SetHeight(out, inner.height + 1) || !Printed(2) || !CountedNode(*out->expr, 0)) {
        return false;
      }
    } else if (!ParsePrimary(out)) {
      return false;
    }
    if (!ParseSuffixes(out)) return false;
    while (signs_.size() > sign_base) {
      UnaryOp sign = signs_.back();
      signs_.pop_back();
      if (NumberLiteral* n = out->expr->If<NumberLiteral>()) {
        if (sign == UnaryOp::kMinus) n->value = -n->value;
        continue;
      }
      if (!IsScalarOrVector(out->type)) return Error("a sign applies only to scalars and vectors");
      out->expr = std::make_unique<UnaryExpr>(sign, std::move(out->expr));
      if (!SetHeight(out, out->height + 1) || !Printed(1) || !CountedNode(*out->expr, 0)) {
        return false;
      }
    }
    return true;
  }

  bool ParsePrimary(Built* out) {
    switch (tok_.kind) {
      case TokenKind::kNumber: {
        double v;
        if (!ParseNumber(tok_, &v)) return Error("bad number");
        out->expr = std::make_unique<NumberLiteral>(v);
        out->type = ValueType::kScalar;
        Advance();
        return Printed(1) && CountedNode(*out->expr, 0);
      }
      case TokenKind::kString: {
        std::string value;
        if (!Unquote(tok_.text, &value, &unquote_error_)) return Error(unquote_error_);
        if (!Printed(value.size() + 2)) return false;
        out->expr = std::make_unique<StringLiteral>(std::move(value));
        out->type = ValueType::kString;
        Advance();
        return CountedNode(*out->expr, 0);
      }
      case TokenKind::kAggregate: {
        // An aggregation when a grouping clause or its arguments follow, else
        // a metric named like the operator (`foo * sum`).
        const AggregateOp op = tok_.agg;
        std::string_view name = tok_.text;
        Advance();
        if (tok_.kind == TokenKind::kLeftParen || tok_.kind == TokenKind::kBy ||
            tok_.kind == TokenKind::kWithout) {
          return ParseAggregate(op, out);
        }
        return ParseSelector(name, out);
      }
      case TokenKind::kBinaryOp:
        // The words and, or, unless where an operand is due name a metric;
        // atan2 does not.
        if (!tok_.word || tok_.op == BinaryOp::kAtan2) return Error("expression expected");
        [[fallthrough]];
      case TokenKind::kBy:
      case TokenKind::kWithout:
      case TokenKind::kOffset:
      case TokenKind::kMetricIdentifier: {
        std::string_view name = tok_.text;
        Advance();
        return ParseSelector(name, out);
      }
      case TokenKind::kIdentifier: {
        std::string_view name = tok_.text;
        Advance();
        if (tok_.kind == TokenKind::kLeftParen) return ParseCall(name, out);
        return ParseSelector(name, out);
      }
      case TokenKind::kLeftBrace:
        return ParseSelector({}, out);
      default:
        return Error("expression expected");
    }
  }

  // Any number of suffixes, each applied to what stands before it: a range
  // `[d]` (a vector selector becomes a matrix selector), a subquery
  // `[d:d]`, `offset [-]d` and `@ t` (these two once each, on selectors and
  // subqueries).
  bool ParseSuffixes(Built* b) {
    for (;;) {
      switch (tok_.kind) {
        case TokenKind::kLeftBracket: {
          bool separator = false;
          Duration range, step;
          if (!ParseBrackets(&range, &separator, &step)) return false;
          if (separator) {
            if (!MakeSubquery(b, range, step)) return false;
          } else if (!MakeMatrixSelector(b, range)) {
            return false;
          }
          break;
        }
        case TokenKind::kOffset:
          if (!ParseOffset(b)) return false;
          break;
        case TokenKind::kAt:
          if (!ParseAt(b)) return false;
          break;
        default:
          return true;
      }
    }
  }

  bool MakeMatrixSelector(Built* b, Duration range) {
    auto* vs = b->expr->If<VectorSelector>();
    if (vs == nullptr) return Error("a range applies only to a vector selector");
    if (vs->offset.count() != 0) return Error("no offset allowed before a range");
    // A fixed timestamp before the range is refused, `@ start()` and
    // `@ end()` are taken along, as Prometheus does.
    if (vs->at && vs->at->kind == AtModifier::Kind::kTimestamp) {
      return Error("no @ timestamp allowed before a range");
    }
    tree_bytes_ -= OwnTreeBytes(*vs);  // counted again as the matrix selector
    auto ms = std::make_unique<MatrixSelector>();
    ms->name = std::move(vs->name);
    ms->matchers = std::move(vs->matchers);
    ms->at = vs->at;
    ms->range = range;
    b->expr = std::move(ms);
    b->type = ValueType::kMatrix;
    return Printed(4) && CountedNode(*b->expr, 0);  // "[5m]"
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
    return SetHeight(b, b->height + 1) && Printed(5) && CountedNode(*b->expr, 0);  // "[5m:]"
  }

  // The fields a selector or subquery keeps its modifiers in, or nulls for
  // other nodes.
  static std::pair<Duration*, std::optional<AtModifier>*> ModifierFields(Expr& e) {
    switch (e.kind) {
      case NodeKind::kVectorSelector:
        return {&e.As<VectorSelector>().offset, &e.As<VectorSelector>().at};
      case NodeKind::kMatrixSelector:
        return {&e.As<MatrixSelector>().offset, &e.As<MatrixSelector>().at};
      case NodeKind::kSubquery:
        return {&e.As<Subquery>().offset, &e.As<Subquery>().at};
      default:
        return {nullptr, nullptr};
    }
  }

  // `offset d` or `offset -d` after a selector or subquery.
  bool ParseOffset(Built* b) {
    Advance();  // the 'offset'
    auto [offset, at] = ModifierFields(*b->expr);
    if (offset == nullptr) return Error("offset applies only to selectors and subqueries");
    if (offset->count() != 0) return Error("offset may not be set more than once");
    bool negative = false;
    if (tok_.kind == TokenKind::kBinaryOp && tok_.op == BinaryOp::kSub) {
      negative = true;
      Advance();
    }
    if (tok_.kind != TokenKind::kDuration) return Error("duration expected after offset");
    Duration d;
    if (!ParseDuration(tok_.text, &d)) return Error("bad duration");
    Advance();
    *offset = negative ? -d : d;
    return Printed(10);  // " offset 5m"
  }

  // `@ t` (a number of seconds, optionally signed), `@ start()` or `@ end()`
  // after a selector or subquery.
  bool ParseAt(Built* b) {
    Advance();  // the '@'
    auto [offset, at] = ModifierFields(*b->expr);
    if (at == nullptr) return Error("@ applies only to selectors and subqueries");
    if (at->has_value()) return Error("@ may not be set more than once");
    AtModifier m;
    if (tok_.kind == TokenKind::kIdentifier &&
        (platform::EqualsIgnoreAsciiCase(tok_.text, "start") ||
         platform::EqualsIgnoreAsciiCase(tok_.text, "end"))) {
      m.kind = platform::EqualsIgnoreAsciiCase(tok_.text, "start") ? AtModifier::Kind::kStart
                                                                   : AtModifier::Kind::kEnd;
      Advance();
      if (!Expect(TokenKind::kLeftParen, "( expected") ||
          !Expect(TokenKind::kRightParen, ") expected")) {
        return false;
      }
    } else {
      bool negative = false;
      if (tok_.kind == TokenKind::kBinaryOp &&
          (tok_.op == BinaryOp::kAdd || tok_.op == BinaryOp::kSub)) {
        negative = tok_.op == BinaryOp::kSub;
        Advance();
      }
      if (tok_.kind != TokenKind::kNumber) return Error("timestamp expected after @");
      double v;
      if (!ParseNumber(tok_, &v)) return Error("bad number");
      if (negative) v = -v;
      // Prometheus keeps the time as milliseconds in a signed 64-bit integer.
      constexpr double kLimit = 9223372036854775807.0;  // rounds to 2^63
      if (!std::isfinite(v) || v >= kLimit || v <= -kLimit) {
        return Error("timestamp out of range for @");
      }
      Advance();
      m.seconds = v;
    }
    *at = m;
    return Printed(m.kind == AtModifier::Kind::kTimestamp ? 4 : 8);  // " @ 5", " @ end()"
  }

  // A vector selector: the metric name (empty when none was written) and an
  // optional matcher list.
  bool ParseSelector(std::string_view name, Built* out) {
    // The node is made at the end, once it is known whether a range follows:
    // a range selector is then made as such, not first as a vector selector.
    // The matchers are read into the parser's own list, whose room is kept
    // from selector to selector, and moved into a list of their number (plus
    // one when the caller adds a matcher): no more room than that, since a
    // query may hold very many selectors.
    // The list's room counts as the parse's own memory whenever it grows; each
    // matcher's text and pattern count as read, and the node counts the rest.
    std::vector<LabelMatcher>& read = matchers_;
    read.clear();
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
        if (type == MatchType::kEqual || type == MatchType::kNotEqual) {
          // Nothing to compile: no failure to expect. Made in place.
          if (!RoomForOneMore(read)) return false;
          LabelMatcher& m = read.emplace_back();
          m.type = type;
          m.name.assign(label);
          m.value = std::move(value);
          if (!Counted(MatcherBytes(m))) return false;
        } else {
          // Compiled (or found in the cache) for the matcher made in place;
          // the message is LabelMatcher::Make's.
          auto re = CompileMatcherPattern(value, budget_);
          if (!re && re.error().limit) {
            Error(re.error().text);
            error_.text = re.error().text;  // the budget's words, without a position
            error_.limit = true;
            return false;
          }
          if (!re) {
            return Error("invalid regular expression in matcher " + std::string(label) + ": " +
                         re.error().text);
          }
          if (!RoomForOneMore(read)) return false;
          LabelMatcher& m = read.emplace_back();
          m.type = type;
          m.name.assign(label);
          m.value = std::move(value);
          m.regex = std::move(*re);
          if (!Counted(MatcherBytes(m))) return false;
        }
        Advance();
        if (tok_.kind == TokenKind::kComma) {
          Advance();
        } else if (tok_.kind != TokenKind::kRightBrace) {
          return Error(", or } expected");
        }
      }
      Advance();
    }
    if (!name.empty()) {
      if (!RoomForOneMore(read)) return false;
      LabelMatcher& m = read.emplace_back();  // type kEqual
      m.name.assign("__name__");
      m.value.assign(name);
      if (!Counted(MatcherBytes(m))) return false;
    }
    if (read.empty()) return Error("vector selector needs at least one matcher");
    std::vector<LabelMatcher> matchers;
    matchers.reserve(read.size() + (options_.added_label.empty() ? 0 : 1));
    const size_t matchers_size = matchers.capacity();
    std::move(read.begin(), read.end(), std::back_inserter(matchers));
    read.clear();
    if (name.empty() && AllMatchEmpty(matchers)) {
      return Error("vector selector needs a matcher that does not match the empty value");
    }
    // The first suffix, when it is a range, is read here; a subquery's
    // brackets apply to the vector selector as any later suffix would.
    Duration range, step;
    bool separator = false;
    if (tok_.kind == TokenKind::kLeftBracket) {
      if (!ParseBrackets(&range, &separator, &step)) return false;
      if (!separator) {
        auto ms = std::make_unique<MatrixSelector>();
        ms->name.assign(name);
        ms->matchers = std::move(matchers);
        ms->range = range;
        const size_t size = OwnPrintedSize(*ms) + AddedSize(ms->matchers);
        const size_t own =
            ChunkBytes(sizeof(MatrixSelector)) + SelectorRest(ms->name, matchers_size);
        out->expr = std::move(ms);
        out->type = ValueType::kMatrix;
        return Printed(size) && Counted(own);
      }
    }
    auto vs = std::make_unique<VectorSelector>();
    vs->name.assign(name);
    vs->matchers = std::move(matchers);
    const size_t size = OwnPrintedSize(*vs) + AddedSize(vs->matchers);
    const size_t own = ChunkBytes(sizeof(VectorSelector)) + SelectorRest(vs->name, matchers_size);
    out->expr = std::move(vs);
    out->type = ValueType::kVector;
    if (!Printed(size) || !Counted(own)) return false;
    if (separator) return MakeSubquery(out, range, step);
    return true;
  }

  // What a selector named `name` with room for `room` matchers takes beside
  // its own block and what its matchers hold (counted as they were read): as
  // OwnTreeBytes counts it, without walking the matchers again.
  static size_t SelectorRest(const std::string& name, size_t room) {
    return StringHeapBytes(name) + ChunkBytes(room * sizeof(LabelMatcher));
  }

  size_t AddedSize(const std::vector<LabelMatcher>& matchers) const {
    return AddedMatcherSize(matchers, options_.added_label, options_.added_value);
  }

  bool ParseCall(std::string_view name, Built* out) {
    const Function* f = LookupFunction(name);
    if (f == nullptr) return Error("unknown function");
    Advance();  // the '('
    auto call = std::make_unique<Call>(f);
    call->args.reserve(std::min<size_t>(f->MaxArgs(), 4));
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
    if (!Printed(OwnPrintedSize(*call)) || !CountedNode(*call, 0)) return false;
    out->expr = std::move(call);
    out->type = f->return_type;
    return SetHeight(out, height + 1);
  }

  bool ParseGrouping(AggregateExpr* agg) {
    agg->without = tok_.kind == TokenKind::kWithout;
    Advance();
    return ParseLabelList(&agg->grouping);
  }

  // The rest of an aggregation once its operator has been read.
  bool ParseAggregate(AggregateOp op, Built* out) {
    auto agg = std::make_unique<AggregateExpr>();
    agg->op = op;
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
    if (!Printed(OwnPrintedSize(*agg)) || !CountedNode(*agg, Listed(agg->grouping))) return false;
    out->expr = std::move(agg);
    out->type = ValueType::kVector;
    return SetHeight(out, height + 1);
  }

  Lexer lex_;
  const Token& tok_;  // the lexer's current token
  const ParseOptions& options_;
  RegexBudget* budget_;
  size_t printed_ = 0;  // a lower bound of the printed size of what was read
  const size_t tree_limit_;
  const size_t input_size_;
  size_t tree_bytes_ = 0;               // the tree memory of what was read (tree_size.h)
  std::vector<LabelMatcher> matchers_;  // the selector being read
  int depth_ = 0;
  // Stacks shared by all nesting levels; inline capacity covers ordinary
  // queries without touching the heap.
  boost::container::small_vector<Built, 8> operands_;
  boost::container::small_vector<PendingOp, 4> ops_;
  boost::container::small_vector<UnaryOp, 8> signs_;
  bool failed_ = false;
  ParseError error_;
  std::string unquote_error_;
};

}  // namespace

ParseResult Parse(std::string_view query) { return Parse(query, ParseOptions{}); }

ParseResult Parse(std::string_view query, const ParseOptions& options) {
  if (options.tree_bytes != nullptr) *options.tree_bytes = 0;
  // A text that may print longer than allowed (no token prints more than
  // three times its length, plus the added matcher for a selector) is first
  // weighed by its tokens, so that a long one is refused before any of its
  // tree is built.
  const size_t added =
      options.added_label.empty() ? 0 : options.added_label.size() + options.added_value.size() + 4;
  if (options.max_printed != kNoPrintedLimit && query.size() > options.max_printed / (3 + added)) {
    const size_t bound =
        TokensPrintedSize(query, options.max_printed, options.added_label, options.added_value);
    if (bound > options.max_printed) {
      ParseError e;
      e.limit = true;
      e.printed = bound;
      e.text = "printed query of at least " + std::to_string(bound) +
               " bytes exceeds the limit of " + std::to_string(options.max_printed) + " bytes";
      return e;
    }
  }
  if (options.regex_budget != nullptr) return Parser(query, options, options.regex_budget).Run();
  RegexBudget budget;
  return Parser(query, options, &budget).Run();
}

}  // namespace querylang
