// Properties over generated queries: a small random generator of accepted
// queries (seeded, bounded) feeds the scoping and printing invariants.

#include <random>
#include <set>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "querylang/walker.h"
#include "tests/fuzz/invariants.h"

namespace scopegate {
namespace {

// Builds type-correct queries in the accepted dialect, in varied spellings.
class QueryGenerator {
 public:
  // A seed repeats its queries within one build only: standard libraries may map the engine's
  // output to a range differently, and compilers may evaluate the operands of `+`, which draw from
  // rng_, in another order.
  explicit QueryGenerator(uint32_t seed) : rng_(seed) {}

  // Five of the eight draws give a vector, the type with the most forms. The argument is a depth
  // budget: nested calls pass one less, and at zero the builders fall back to leaves, which bounds
  // the query.
  std::string Query() {
    switch (Pick(8)) {
      case 0:
        return Matrix(2);
      case 1:
        return Scalar(3);
      case 2:
        return String();
      default:
        return Vector(4);
    }
  }

 private:
  // The distribution includes both ends, hence n - 1: Pick(8) yields 0 to 7. n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <size_t N>
  const char* OneOf(const char* const (&items)[N]) {
    return items[Pick(static_cast<int>(N))];
  }

  std::string Space() { return Pick(4) == 0 ? " " : ""; }

  // Some entries spell one length in two ways, such as 90m and 1h30m or 60m and 1h, so the printer
  // has to settle on a stable form.
  std::string Duration() {
    static const char* const kDurations[] = {"1s",    "30s",   "120s",  "5m",     "90m",  "1h",
                                             "7d",    "2w",    "1y",    "365d",   "60m",  "24h",
                                             "1h30m", "500ms", "5m30s", "1y2w1d", "1s1ms"};
    return OneOf(kDurations);
  }

  // Covers the three quote styles. A doubled backslash here leaves an escape for the query parser
  // to decode, while the backquoted `multi` entry holds a real newline.
  std::string String() {
    static const char* const kStrings[] = {
        "\"a\"",           "'b'",         "`c\\d`",          "\"project_id\"", "\"\\x41\\u00e9\"",
        "\"tab\\tq\\\"\"", "'\\'s'",      "\"\\U0001F600\"", "\"\\377\"",      "\"\"",
        "`multi\nline`",   "\"\\ufffd\"", "\"\\u00a0\""};
    return OneOf(kStrings);
  }

  // Some numbers carry their own sign, which is why Wrap looks at the first character before one
  // becomes an operand.
  std::string Number() {
    static const char* const kNumbers[] = {"1",       "0",    "5",   "0x10", "010",  "08",
                                           "1e3",     ".5",   "1.5", "Inf",  "-inf", "NaN",
                                           "1000000", "1e-7", "-0",  "--5",  "+3",   "2.5e+100"};
    return OneOf(kNumbers);
  }

  // `anchored`: the list must hold a matcher that rejects the empty value,
  // as a selector without a name needs.
  std::string Matchers(bool anchored = false) {
    // Half of the entries concern project_id under different operators and values, so scoping
    // meets matching, conflicting and negated matchers; `Project_id` checks that label names are
    // case-sensitive.
    static const char* const kMatchers[] = {"job=\"api\"",
                                            "instance!=\"x\"",
                                            "code=~\"5..\"",
                                            "path!~\"/a.*\"",
                                            "project_id=\"p1\"",
                                            "project_id=\"p2\"",
                                            "project_id=~\".*\"",
                                            "project_id!=\"p1\"",
                                            "project_id!~\"p1\"",
                                            "Project_id=\"p2\"",
                                            "le=\"+Inf\"",
                                            "a='x\\ty'",
                                            "b=`raw`",
                                            "name=~\"\\\\p{Greek}\"",
                                            "on=\"kw\"",
                                            "v=\"\\u00e9\\x00\""};
    // The anchored form can end its prefix with a comma because at least one drawn matcher
    // follows. Draws are independent, so a list may repeat a matcher or hold several for
    // project_id.
    std::string out = anchored ? "{job=\"api\"," + Space() : "{";
    int n = 1 + Pick(3);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += "," + Space();
      out += OneOf(kMatchers);
    }
    // A trailing comma is accepted syntax, so a quarter of the lists end with one.
    if (Pick(4) == 0) out += ",";
    return out + "}";
  }

  // Two draws in five give a bare name; the others give a nameless selector, a name written as a
  // `__name__` matcher, or a name with matchers.
  std::string Selector() {
    static const char* const kNames[] = {
        "up", "http_requests_total", "node:cpu:rate5m", "project_id", "Foo", "errors"};
    switch (Pick(5)) {
      case 0:
        return Matchers(true);
      case 1:
        return std::string("{__name__=\"") + OneOf(kNames) + "\"" + (Pick(2) ? ",job=\"a\"}" : "}");
      case 2:
        return std::string(OneOf(kNames)) + Matchers();
      default:
        return OneOf(kNames);
    }
  }

  // Operands of binary operators are parenthesised when they could regroup
  // with their neighbours; the generator wants type-correct output, and
  // precedence itself is covered by the tree-shape tests.
  std::string Wrap(std::string e) {
    // The binary operators are written with spaces around them, so text without a space and
    // without a leading sign cannot regroup. `sum(up)` stays as it is, while `up offset 5m` and
    // `-1` get parentheses. A space inside a matcher list also triggers them, which is harmless.
    bool atomic = e.find(' ') == std::string::npos && e[0] != '-' && e[0] != '+';
    return atomic ? e : "(" + e + ")";
  }
  std::string V(int depth) { return Wrap(Vector(depth)); }
  std::string S(int depth) { return Wrap(Scalar(depth)); }

  // Offsets (also negative) and @ modifiers, in either order.
  std::string Offset() {
    // Each result starts with a space or is empty, so callers append it directly to a selector or
    // a closing bracket.
    static const char* const kAt[] = {" @ 1609746000", " @ -5.5", " @ start()", " @ END()"};
    switch (Pick(8)) {
      case 0:
        return " offset " + Duration();
      case 1:
        return " offset -" + Duration();
      case 2:
        return OneOf(kAt);
      case 3:
        return std::string(OneOf(kAt)) + " offset " + Duration();
      default:
        return "";
    }
  }

  std::string Matrix(int depth) {
    if (depth > 0 && Pick(3) == 0) {
      // A general vector needs parentheses before the brackets: in `a + b[5m:]` the subquery would
      // cover `b` alone.
      std::string base = Pick(2) ? Selector() : "(" + Vector(depth - 1) + ")";
      // The colon is what makes this a subquery; the step after it may be left out, as in `[5m:]`.
      return base + "[" + Duration() + ":" + (Pick(2) ? Duration() : "") + "]" + Offset();
    }
    if (Pick(5) == 0) return "(" + Selector() + "[" + Duration() + "])";
    return Selector() + "[" + Duration() + "]" + Offset();
  }

  std::string Grouping() {
    // `sum` and `on` are keywords elsewhere, but must be read as plain label names inside a
    // grouping list.
    static const char* const kLabels[] = {"job", "instance", "project_id", "sum", "on", "le"};
    std::string out = Pick(2) ? "by" : "without";
    out += Space() + "(";
    int n = Pick(3);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ", ";
      out += OneOf(kLabels);
    }
    return out + ")";
  }

  std::string Matching(bool set_op) {
    if (Pick(3) != 0) return "";
    std::string out = Pick(2) ? " on(" : " ignoring(";
    // Index 1 is the first letter after the leading space: `o` for ` on(`, `i` for ` ignoring(`.
    bool on = out[1] == 'o';
    out += Pick(2) ? "job" : "";
    out += ")";
    // Set operators take no group modifier, so `and`, `or` and `unless` stop at the label list.
    if (!set_op && Pick(2)) {
      out += Pick(2) ? " group_left" : " group_right";
      // Always a list: a bare group modifier would take a parenthesised
      // right operand as its list.
      out += Pick(2) ? "()" : on ? "(instance)" : "(job)";
    }
    return out;
  }

  std::string Vector(int depth) {
    // The recursion ends here: a spent budget leaves a plain selector with optional modifiers.
    if (depth <= 0) return Selector() + Offset();
    static const char* const kRangeFns[] = {"rate",          "irate", "increase", "max_over_time",
                                            "avg_over_time", "delta", "changes"};
    static const char* const kVecFns[] = {"abs", "ceil", "sort_desc", "timestamp", "sqrt"};
    static const char* const kAggs[] = {"sum", "avg", "max", "min", "count", "stddev", "SUM"};
    static const char* const kArith[] = {"+", "-", "*", "/", "%", "^"};
    static const char* const kCmp[] = {"==", "!=", ">", "<", ">=", "<="};
    static const char* const kSet[] = {"and", "or", "unless", "AND"};
    switch (Pick(14)) {
      case 0:
        return Selector() + Offset();
      case 1:
        return std::string(OneOf(kRangeFns)) + "(" + Matrix(depth - 1) + ")";
      case 2:
        return std::string(OneOf(kVecFns)) + "(" + Vector(depth - 1) + ")";
      case 3: {
        std::string agg = OneOf(kAggs);
        // The grouping clause is accepted before the argument or after it, and both positions
        // should parse to the same kind of node.
        if (Pick(2)) return agg + " " + Grouping() + " (" + Vector(depth - 1) + ")";
        return agg + "(" + Vector(depth - 1) + ")" + (Pick(2) ? " " + Grouping() : "");
      }
      case 4:
        return std::string(Pick(2) ? "topk" : "quantile") + "(" + Scalar(depth - 1) + ", " +
               Vector(depth - 1) + ")";
      case 5:
        return "count_values(" + String() + ", " + Vector(depth - 1) + ")";
      case 6:
        // A scalar right side gets no `on` or `ignoring`, since matching applies only between two
        // vectors.
        if (Pick(2)) return V(depth - 1) + " " + OneOf(kArith) + " " + S(depth - 1);
        return V(depth - 1) + " " + OneOf(kArith) + Matching(false) + " " + V(depth - 1);
      case 7:
        return V(depth - 1) + " " + OneOf(kCmp) + (Pick(2) ? " bool" : "") + Matching(false) + " " +
               V(depth - 1);
      case 8:
        return V(depth - 1) + " " + OneOf(kSet) + Matching(true) + " " + V(depth - 1);
      case 9:
        return (Pick(2) ? "-" : "+") + Space() + V(depth - 1);
      case 10:
        return "(" + Vector(depth - 1) + ")";
      case 11:
        return "histogram_quantile(" + Scalar(depth - 1) + ", sum by (le) (rate(" +
               Matrix(depth - 1) + ")))";
      case 12:
        return "label_replace(" + Vector(depth - 1) + ", " + String() + ", " + String() + ", " +
               String() + ", \"(.*)\")";
      default:
        // V rather than Vector, so that the brackets apply to the whole operand: `-up` becomes
        // `(-up)[5m:1m]`.
        return "max_over_time(" + V(depth - 1) + "[" + Duration() + ":" + Duration() + "])";
    }
  }

  std::string Scalar(int depth) {
    if (depth <= 0) return Number();
    static const char* const kCmp[] = {"==", "!=", ">", "<", ">=", "<="};
    switch (Pick(7)) {
      case 0:
        return "scalar(" + Vector(depth - 1) + ")";
      case 1:
        return "time()";
      case 2:
        return S(depth - 1) + " * " + S(depth - 1);
      case 3:
        // Comparing two scalars requires `bool`; without it the query would be rejected.
        return S(depth - 1) + " " + OneOf(kCmp) + " bool " + S(depth - 1);
      case 4:
        return "(" + Scalar(depth - 1) + ")";
      case 5:
        // S puts a signed operand in parentheses, so `-0` turns into `-(-0)` here.
        return "-" + S(depth - 1);
      default:
        return Number();
    }
  }

  std::mt19937 rng_;
};

// Records which node kinds a tree holds.
class KindCollector final
    : public querylang::BasicWalker<KindCollector, const querylang::Expr, querylang::NoResult> {
 public:
  // Walk resets only the walker's own stacks, so the set keeps growing over repeated walks and
  // ends up covering the whole run.
  std::set<querylang::NodeKind> kinds;

  // Called once for each node, whatever its kind, because PreVisit keeps its default and skips no
  // children.
  querylang::NoResult PostVisit(const querylang::Expr& e, std::span<querylang::NoResult>) {
    kinds.insert(e.kind);
    return {};
  }
};

TEST(AdjustPropertyTest, GeneratedQueriesAreScopedAndPrintStably) {
  // One generator serves the whole loop: each query continues the same random sequence, so
  // changing a draw in one builder shifts the queries that follow.
  QueryGenerator gen(20260101);
  KindCollector seen;
  for (int i = 0; i < 4000; ++i) {
    std::string q = gen.Query();
    querylang::ParseResult r = querylang::Parse(q);
    // The generator only writes accepted queries; a rejection is a fault of
    // one side or the other and worth a look.
    ASSERT_TRUE(r.has_value()) << q << ": " << r.error().text;
    // The first `*` takes the tree pointer out of the parse result and the second reaches the
    // root, so this must come after the check that parsing succeeded.
    seen.Walk(**r);
    std::string violation = testing::CheckInvariants(q);
    // CheckInvariants parses the text itself and returns an empty string when everything holds,
    // otherwise a description of the violation.
    ASSERT_TRUE(violation.empty()) << q << ": " << violation;
  }
  // The invariants only say something about the node kinds the generator
  // reaches: it must reach all ten.
  EXPECT_EQ(seen.kinds.size(), 10u);
}

}  // namespace
}  // namespace scopegate
