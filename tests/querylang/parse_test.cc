// What the parser accepts and rejects, and the trees it builds.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "querylang/parser.h"
#include "querylang/printed_size.h"
#include "querylang/printer.h"

namespace querylang {
namespace {

// Parses each text with the default options and expects an error that carries a message. Which
// message it is, or where it points, is not checked, so a text refused for another reason than the
// one its group is about still passes.
TEST(ParseTest, Rejects) {
  // The texts are C++ literals around query literals, so backslashes are doubled: "\"\\400\""
  // reaches the parser as "\400", octal for 256, which does not fit in a byte.
  const char* rejected[] = {
      "",
      "  # only a comment",
      "foo bar",
      "{}",
      "{job=\"\"}",
      "{job=~\".*\"}",
      "foo{__name__=\"bar\"}",
      "foo{__name__!~\"x\"}",
      "foo{job=~\"(\"}",
      "Rate(foo[5m])",
      "rate(foo)",
      "foo + bar[5m]",
      "foo[5m] + 1",
      "1 < 2",
      "foo + bool bar",
      "foo and 1",
      "foo * on(a) group_left(a) bar",
      "(foo) offset 5m",
      "rate(foo[5m]) offset 5m",
      "rate(foo[5m])[5m]",
      "foo[0s]",
      "foo[5m:1m:1m]",
      "round(foo, 1, 2)",
      "label_join(foo, \"dst\")",
      "time(1)",
      "sum(foo, bar)",
      "topk(foo)",
      "sum by (a) (foo) by (b)",
      "-foo[5m]",
      "foo = 1",
      "foo{a:b=\"1\"}",
      "\"a\" + 1",
      "0x1.8",
      // Lexical corners.
      "foo;",
      "foo $ bar",
      "foo & bar",
      "f\xC3\xA9",
      "!foo",
      "foo =~ \"x\"",
      "foo{a=\"b\"",
      "foo{a=\"b\"{",
      "foo{a=\"b\" c}",
      "(foo",
      "foo)",
      "foo[5m",
      "foo]",
      "foo[[5m]]",
      "foo[#c\n5m]",
      "foo[1.5h]",
      "foo[-5m]",
      "foo[5]",
      "foo[5m:x1m:]",
      "1x",
      "5m",
      "0x",
      "foo offset 5",
      "foo offset 0s",
      "\"a\nb\"",
      "'a\\\"b'",
      "\"a\\qb\"",
      "\"\\400\"",
      "\"\\uD800\"",
      "\"\\U00110000\"",
      "\"\\x4\"",
      "\"\xff\"",
      "`\xc3`",
      "\"\xEF\xBF\xBD\"",
      "`abc",
      "\"abc",
      "foo{a=1}",
      "foo{\"a\"=\"b\"}",
      "foo{a==\"b\"}",
      "foo{,}",
      "1e400",
      "0xFFFFFFFFFFFFFFFFFF",
      "foo\v",
      // Syntax and type corners.
      "sum(foo) by (a) by (b)",
      "sum by (a:b) (foo)",
      "rate(foo[5m],)",
      "foo * group_left bar",
      "a and on(x) group_left b",
      "1 + on(x) foo",
      "foo offset 5m offset 5m",
      "foo[5m][5m:]",
      "foo[5m:][1m:]",
      "-\"a\"",
      "\"a\"[5m:]",
      "count_values(1, foo)",
      "topk(\"a\", foo)",
      "sum(foo[5m])",
      "abs(\"a\")",
      "histogram_quantile(foo, 0.9)",
      "label_join(foo, \"a\", \"b\", 1)",
      "foo + on(a) bool bar",
      "vector(time()) and time()",
      "a + (b)[5m:1m] + c",
      "inf[5m]",
      // Durations: units in order, each once; no zero, no fraction.
      "foo[2w1y]",
      "foo[1ms1s]",
      "foo[1h1w]",
      "foo[1y1y]",
      "foo[5m5m]",
      "foo[1hs]",
      "foo[5m:0s]",
      "foo offset -0s",
      "foo offset +5m",
      "foo offset -5",
      "foo[5m] offset 1m offset 2m",
      // Suffixes bind to the operand before them, as in Prometheus.
      "a + (b)[5m:1m]",
      "-(foo)[5m:]",
      "-foo[5m:]",
      // The @ modifier: selectors and subqueries only, once, a finite time
      // within signed 64-bit milliseconds, and no fixed time before a range.
      "foo @ 10 @ 20",
      "foo @ end() @ 5",
      "foo offset 5m @ 10 offset 1m",
      "foo @ 100 [5m]",
      "foo offset 1m [5m]",
      "foo @ Inf",
      "foo @ NaN",
      "foo @ 9.3e18",
      "foo @ -9.3e18",
      "foo @ (5)",
      "foo @ --5",
      "foo @ start",
      "foo @ now()",
      "foo @ start(1)",
      "foo @",
      "rate(foo[5m]) @ 5",
      "(foo) @ 5",
      "topk(1, foo) @ 5",
      "5 @ 3",
      "\"a\" @ 3",
      // Words that do not name a metric where an operand is due.
      "bool",
      "on",
      "ignoring",
      "group_left",
      "group_right",
      "atan2",
      "foo atan2 atan2",
      "by(foo)",
      "and(foo)",
      "sum by (a)",
      "sum without",
      "start()",
      // Label lists: a trailing comma, but not a lone one; no numbers.
      "sum by (,) (foo)",
      "sum by (a,,) (foo)",
      "sum by (inf) (foo)",
      "rate(foo[5m],)",
      // Functions of the table with the wrong arguments.
      "clamp(foo, 1)",
      "pi(1)",
      "histogram_fraction(foo, 0, 1)",
      "last_over_time(foo)",
      "day_of_year(foo, foo)",
      "group(1, foo)",
      "1 atan2 \"a\"",
      "foo atan2 bool bar",
  };
  for (const char* q : rejected) {
    ParseResult r = Parse(q);
    // The streamed part is evaluated only when the expectation fails, which is when r holds a
    // tree, so **r is valid there.
    EXPECT_FALSE(r.has_value()) << "accepted: " << q << " as " << Print(**r);
    // The expectation above does not stop the loop, so a query accepted by mistake gets here
    // without an error to read.
    if (!r.has_value()) {
      EXPECT_FALSE(r.error().text.empty()) << q;
    }
  }
}

// The counterpart of Rejects, for forms that are legal but easy to break. Only acceptance is
// checked: a query read with the wrong meaning passes here, so pin its value or its tree in one of
// the tests below as well.
TEST(ParseTest, AcceptsUnusualQueries) {
  const char* accepted[] = {
      "foo * ignoring(a) group_left(a) bar",
      "rate((foo[5m]))",
      "foo[5m :1m]",
      "sum by (sum) (foo)",
      "sum by (on, bool, nan_x) (foo)",
      "foo{a=\"\\x41b\"}",
      "1 + 2",
      "foo[5m]",
      "1",
      "\"text\"",
      "'single'",
      "`raw\nline`",
      "foo{on=\"1\", by=\"2\"}",
      "foo[5m x1m]",
      "foo[5m:]",
      "foo offset 5m[10m:]",
      "Sum(foo)",
      "foo OFFSET 5m",
      "INF",
      "-nan",
      ".5",
      "1e-400",
      "08",
      "0X1f",
      "foo{a=\"b\"} # trailing\n",
      "foo{a=\"b\" # inside\n}",
      "\"\\101\\x42\\u0043\\U00000044\"",
      "'it\\'s'",
      "\"say \\\"hi\\\"\"",
      "hour()",
      "round(foo)",
      "round(foo, 5)",
      "label_join(foo, \"a\", \"b\", \"c\", \"d\")",
      "holt_winters(foo[1h], 0.5, 0.5)",
      "foo and on() bar",
      "time() < bool 1",
      "vector(1) and foo",
      "foo > bool 1",
      "rate(foo[5m])[1h:1m] offset 1d",
      // Compound and millisecond durations, blanks after [.
      "foo[1h30m]",
      "foo[5m30s]",
      "foo[500ms]",
      "foo[1s1ms]",
      "foo[1y2w3d4h5m6s7ms]",
      "foo[5d1h0m]",
      "foo[1h60m]",
      "foo[ 5m]",
      "foo[\t\n5m:1m]",
      "foo[5m:1m30s]",
      "foo offset 1h30m",
      // Negative offsets.
      "foo offset -5m",
      "foo offset - 5m",
      "rate(x[5m] offset -1w)",
      "foo[5m:] offset -5m",
      // The @ modifier on selectors and subqueries, with offset in either
      // order.
      "foo @ 1609746000",
      "foo @ 1609746000.5",
      "foo @ -5",
      "foo @ - 5",
      "foo @ +5",
      "foo @ 1e3",
      "foo @ 0x10",
      "foo @ 9.2e18",
      "foo @ start()",
      "foo @ END()",
      "foo @ start ( )",
      "foo @ end() [5m]",
      "foo[5m] @ 5 offset 1m",
      "foo offset -5m @ 100",
      "foo[5m:1m] @ 100 offset 5m",
      "foo[5m:]@5",
      "foo @ 5[5m:]",
      "-foo @ 5",
      "foo @ 5 - 1",
      "foo offset 5m [10m:]",
      // Numbers ending in a point.
      "1./6.",
      "1.e3",
      "5.",
      // group and atan2.
      "group(foo)",
      "group by (a) (foo)",
      "GROUP without (a) (foo)",
      "foo atan2 bar",
      "1 atan2 2",
      "foo atan2 on(a) group_left bar",
      // Operator and modifier words as metric names.
      "foo * sum",
      "min",
      "sum{a=\"b\"}",
      "sum {}",
      "sum offset 5m",
      "sum[5m]",
      "rate(sum[5m])",
      "sum(sum)",
      "topk(1, count)",
      "and",
      "foo and and",
      "or or foo",
      "foo + by",
      "without",
      "foo + offset",
      "offset offset 5m",
      "sum(by)",
      "start",
      "end",
      "foo + start",
      "sum by (start, end, atan2, bool, group) (foo)",
      // Trailing commas in label lists.
      "sum by (a,) (foo)",
      "sum(foo) by (a,)",
      "foo * on(a,) bar",
      "foo * on(a) group_left(b,) bar",
      // Functions Prometheus 2.42 knows.
      "last_over_time(foo[5m])",
      "absent_over_time(foo[5m])",
      "present_over_time(foo[5m])",
      "clamp(foo, 0, 1)",
      "sgn(foo)",
      "acos(foo) + acosh(foo) + asin(foo) + asinh(foo) + atan(foo) + atanh(foo)",
      "cos(foo) + cosh(foo) + sin(foo) + sinh(foo) + tan(foo) + tanh(foo)",
      "deg(foo) + rad(foo)",
      "pi()",
      "day_of_year()",
      "day_of_year(foo)",
      "histogram_count(foo) + histogram_sum(foo)",
      "histogram_fraction(0, 0.5, foo)",
      "{__name__=~\"a.*\", job=\"x\"}",
      "foo{a=~\"\\\\p{Greek}+\"}",
  };
  for (const char* q : accepted) {
    ParseResult r = Parse(q);
    // As in Rejects, the message is built only on failure, when r does hold an error.
    EXPECT_TRUE(r.has_value()) << q << ": " << r.error().text;
  }
}

// Signs before a number are folded into the literal, so "-+-5" must arrive as a single
// NumberLiteral of 5 with no unary node around it.
TEST(ParseTest, NumberLiterals) {
  struct Case {
    const char* query;
    double value;
  };
  // "010" is read as octal, while "08" is no octal number and falls back to decimal, so both give
  // 8. The two values around 2^63 are the same double, since 9223372036854775807 rounds up to
  // 9223372036854775808. "1e-400" underflows to 0 and is accepted, whereas Rejects has "1e400".
  const Case cases[] = {
      {"010", 8},
      {"08", 8},
      {"0x1F", 31},
      {"1e3", 1000},
      {".5", 0.5},
      {"-5", -5},
      {"--5", 5},
      {"+5", 5},
      {"-+-5", 5},
      {"0", 0},
      {"1E-2", 0.01},
      {"9223372036854775807", 9223372036854775807.0},
      {"9223372036854775808", 9223372036854775808.0},
      {"1e-400", 0},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse(c.query);
    ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error().text;
    const auto* n = (*r)->If<NumberLiteral>();
    // Fatal, since the next line reads through n. A sign left as a unary node over the number
    // would be caught here.
    ASSERT_NE(n, nullptr) << c.query;
    // The comparison is exact, with no tolerance: the parser must give the same double as the C++
    // literal.
    EXPECT_EQ(n->value, c.value) << c.query;
  }
  ParseResult inf = Parse("-Inf");
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ((*inf)->As<NumberLiteral>().value, -INFINITY);
  ParseResult nan = Parse("NaN");
  ASSERT_TRUE(nan.has_value());
  // NaN is not equal to itself, so it cannot go in the table above, which compares with ==.
  EXPECT_TRUE(std::isnan((*nan)->As<NumberLiteral>().value));
  ParseResult negzero = Parse("-0");
  ASSERT_TRUE(negzero.has_value());
  // -0 == 0 holds, so only the sign bit shows that folding kept the minus.
  EXPECT_TRUE(std::signbit((*negzero)->As<NumberLiteral>().value));
}

TEST(ParseTest, StringValues) {
  struct Case {
    const char* query;
    std::string value;
  };
  const Case cases[] = {
      {"\"\\x41b\"", "Ab"},
      {"\"\\101\\x42\\u0043\\U00000044\"", "ABCD"},
      {"'it\\'s'", "it's"},
      {"\"\\377\"", "\xff"},  // escapes stand for single bytes
      {"`a\\n`", "a\\n"},
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\a\\b\\f\\n\\r\\t\\v\\\\\"", "\a\b\f\n\r\t\v\\"},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse(c.query);
    ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error().text;
    EXPECT_EQ((*r)->As<StringLiteral>().value, c.value) << c.query;
  }
}

// Renders a tree with explicit structure, so that shapes can be compared.
std::string Shape(const Expr& e) {
  switch (e.kind) {
    case NodeKind::kBinary: {
      const auto& b = e.As<BinaryExpr>();
      // The square brackets come from the tree, not from the query, so they show how operators
      // grouped: "a + b * c" gives "[a + [b * c]]". Parentheses that were written show up as
      // p(...) instead.
      return "[" + Shape(*b.lhs) + " " + std::string(BinaryOpText(b.op)) + " " + Shape(*b.rhs) +
             "]";
    }
    case NodeKind::kUnary:
      // Together with the "n" of numbers, the "u" tells a folded sign from an applied one: "-5" is
      // "n-5", "-foo" is "ufoo".
      return "u" + Shape(*e.As<UnaryExpr>().expr);
    case NodeKind::kParen:
      return "p(" + Shape(*e.As<ParenExpr>().expr) + ")";
    case NodeKind::kSubquery:
      // Range, step and offset are left out, so a case that must check them cannot rely on the
      // shape.
      return "sq(" + Shape(*e.As<Subquery>().expr) + ")";
    case NodeKind::kNumber:
      return "n" + Print(e);
    case NodeKind::kVectorSelector:
      // The name alone: matchers, offset and @ are dropped, so "-a offset 5m ^ b @ 5" comes out as
      // "[ua ^ b]".
      return e.As<VectorSelector>().name;
    default:
      // Other nodes, such as calls and aggregations, appear as printed text, which does not show
      // the grouping inside them.
      return Print(e);
  }
}

// Pins precedence and grouping. "^" groups to the right and the other operators here to the left,
// so "a - b - c" is "[[a - b] - c]". A sign binds tighter than "^": the base in "-2 ^ 2" is -2. In
// "or or and and and" the first, third and fifth words are metric names, and the other two are
// operators.
TEST(ParseTest, TreeShapes) {
  struct Case {
    const char* query;
    const char* shape;
  };
  const Case cases[] = {
      {"a + b * c", "[a + [b * c]]"},
      {"2 ^ 3 ^ 2", "[n2 ^ [n3 ^ n2]]"},
      {"a - b - c", "[[a - b] - c]"},
      {"-5", "n-5"},
      {"-foo", "ufoo"},
      {"-2 ^ 2", "[n-2 ^ n2]"},
      {"-a ^ b", "[ua ^ b]"},
      {"a or b and c unless d", "[a or [[b and c] unless d]]"},
      {"a == b + c * d ^ e", "[a == [b + [c * [d ^ e]]]]"},
      {"a * b + c > d and e or f", "[[[[[a * b] + c] > d] and e] or f]"},
      {"(a + b) * c", "[p([a + b]) * c]"},
      {"(a + b)[5m:1m] offset 1m", "sq(p([a + b]))"},
      {"-a offset 5m ^ b @ 5", "[ua ^ b]"},
      {"a atan2 b * c", "[[a atan2 b] * c]"},
      {"a + b atan2 c ^ d", "[a + [b atan2 [c ^ d]]]"},
      {"a * sum", "[a * sum]"},
      {"or or and and and", "[or or [and and and]]"},
      {"a ^ b * c", "[[a ^ b] * c]"},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse(c.query);
    // Fatal, since **r below needs a tree; the cases after a refused one are then not run.
    ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error().text;
    EXPECT_EQ(Shape(**r), c.shape) << c.query;
  }
}

// One parse result is reused for three queries. The references taken from it point into the tree
// it holds, so each is good only until the next assignment to r.
TEST(ParseTest, SelectorsAndAggregations) {
  ParseResult r = Parse("foo{b=\"1\",a=~\"2\"}");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const auto& vs = (*r)->As<VectorSelector>();
  EXPECT_EQ(vs.name, "foo");
  // Two matchers are written and a third comes from the metric name: it is added as an equality on
  // __name__, after the written ones, which keep their order.
  ASSERT_EQ(vs.matchers.size(), 3u);
  EXPECT_EQ(vs.matchers[0].name, "b");
  EXPECT_EQ(vs.matchers[1].name, "a");
  EXPECT_EQ(vs.matchers[1].type, MatchType::kRegexMatch);
  // The parse itself attaches the compiled regex. That is also why a broken pattern such as "(" is
  // refused in Rejects and not at some later step.
  EXPECT_NE(vs.matchers[1].regex, nullptr);
  EXPECT_EQ(vs.matchers[2].name, "__name__");
  EXPECT_EQ(vs.matchers[2].value, "foo");
  EXPECT_EQ(vs.matchers[2].type, MatchType::kEqual);

  r = Parse("sum(foo) by (job)");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const auto& agg = (*r)->As<AggregateExpr>();
  // The clause may come after the arguments, as here, or before them; the labels land in the same
  // field.
  EXPECT_EQ(agg.grouping, std::vector<std::string>{"job"});
  EXPECT_FALSE(agg.without);
  // sum takes no parameter, unlike topk, so this pointer is null and must be tested before use.
  EXPECT_EQ(agg.param, nullptr);

  r = Parse("rate(foo{a=\"b\"}[5m] offset 1h)");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const auto& ms = (*r)->As<Call>().args.at(0)->As<MatrixSelector>();
  // chrono compares durations across units, so the check does not depend on the unit the tree
  // stores.
  EXPECT_EQ(ms.range, std::chrono::minutes(5));
  EXPECT_EQ(ms.offset, std::chrono::hours(1));
  // The written b and the added __name__: a range selector gets the name matcher just as a plain
  // one does.
  EXPECT_EQ(ms.matchers.size(), 2u);
  // The call turns a range vector into an instant vector, so the whole query and its argument have
  // different types.
  EXPECT_EQ(TypeOf(**r), ValueType::kVector);
  EXPECT_EQ(TypeOf(ms), ValueType::kMatrix);
}

TEST(ParseTest, VectorMatchingRecord) {
  ParseResult r = Parse("a * on(x) group_left(y) b");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const auto& b = (*r)->As<BinaryExpr>();
  ASSERT_TRUE(b.matching.has_value());
  // group_left says that the left side is the "many" side. Its labels go to include, those of on()
  // to matching_labels.
  EXPECT_EQ(b.matching->card, Cardinality::kManyToOne);
  EXPECT_TRUE(b.matching->on);
  EXPECT_EQ(b.matching->matching_labels, std::vector<std::string>{"x"});
  EXPECT_EQ(b.matching->include, std::vector<std::string>{"y"});

  r = Parse("a or b");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*r)->As<BinaryExpr>().matching.has_value());
  // Set operators are many-to-many without any clause in the query.
  EXPECT_EQ((*r)->As<BinaryExpr>().matching->card, Cardinality::kManyToMany);

  // A scalar side keeps only a written clause, which prints as written.
  r = Parse("a + on() group_right 1");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_TRUE((*r)->As<BinaryExpr>().matching.has_value());
  // The written flag separates a clause that stood in the query from a record the parser filled in
  // by itself.
  EXPECT_TRUE((*r)->As<BinaryExpr>().matching->written);
  // The empty list after group_right is always printed, so the text grows by "()" compared with
  // the query.
  EXPECT_EQ(Print(**r), "a + on() group_right() 1");
  r = Parse("a + 1");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // With a scalar side and no clause there is no record at all, so code must test matching before
  // reading it.
  EXPECT_FALSE((*r)->As<BinaryExpr>().matching.has_value());
  r = Parse("a + b");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_TRUE((*r)->As<BinaryExpr>().matching.has_value());
  // Between two vectors the record is present even without a clause, but it is not marked as
  // written.
  EXPECT_FALSE((*r)->As<BinaryExpr>().matching->written);
}

// The limit is on the height of the tree, whatever builds it: parentheses, operators, signs or
// calls. The counts of 5000 and 3000 below must stay above kMaxTreeHeight, or these texts would
// rightly be accepted.
TEST(ParseTest, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '(') + "foo" + std::string(depth, ')'); };
  // Each pair of parentheses is a node and foo is one more, so kMaxTreeHeight - 1 pairs give a
  // tree of exactly the highest allowed height. One more pair is too many.
  EXPECT_TRUE(Parse(nested(kMaxTreeHeight - 1)).has_value());
  EXPECT_FALSE(Parse(nested(kMaxTreeHeight)).has_value());
  EXPECT_FALSE(Parse(nested(200000)).has_value());  // must fail cleanly, not overflow the stack

  // Long operator chains and sign runs build deep trees without parentheses.
  std::string chain = "a";
  // "+" groups to the left, so the 5000 operators nest down the left side of the tree.
  for (int i = 0; i < 5000; ++i) chain += " + a";
  EXPECT_FALSE(Parse(chain).has_value());
  std::string pow = "a";
  // "^" groups to the right, so this chain is deep on the other side.
  for (int i = 0; i < 5000; ++i) pow += " ^ a";
  EXPECT_FALSE(Parse(pow).has_value());
  // Each sign before a name stays a unary node of its own, 5000 of them on top of each other.
  EXPECT_FALSE(Parse(std::string(5000, '-') + "foo").has_value());
  EXPECT_TRUE(Parse(std::string(5000, '-') + "5").has_value());  // folds into one number
  std::string calls;
  for (int i = 0; i < 3000; ++i) calls += "abs(";
  // The opening parts are already in calls; this adds the innermost argument and closes all 3000
  // calls.
  calls += "foo" + std::string(3000, ')');
  EXPECT_FALSE(Parse(calls).has_value());
}

// The printed size the parse counts, from the tokens and from the tree, is
// never more than the printer writes: a limit of exactly the printed size
// accepts, shapes whose text shrinks in print included.
TEST(ParseLimitsTest, PrintedSizeIsNeverOvercounted) {
  // Many of these print shorter than they are written: a comment disappears, "- - 1" folds into 1
  // and "\x41" becomes "A". A count taken from the length of the source would be too high for
  // them.
  const char* queries[] = {
      "sum by () (x)",
      "sum(x) by (job)",
      "- - 1",
      "-(-a)",
      "a{}",
      "a{b=\"\\x41\"}",
      "0x10 + 1e3",
      "x offset 60s",
      "a and -b",
      "a{b!=\"c\"} - -1",
      "a @ start() - 1",
      "(a)[5m:] offset -1m",
      "label_join(a, \"d\", \",\", \"s\")",
      "a * on() group_left b",
      "a + ignoring(x,) b",
      "topk(3, a) unless on(x) b",
      "sum without () (a)",
      "{__name__=\"a\", b=~\"c|d\"}[5m] @ 5",
      "rate(a[1m:]) > bool 1",
      "a # comment\n + b",
      "and + or",
      "offset - 1",
      "0 / on() -0",  // after a matching clause a sign is due, not an operator
      "a * on(x) group_left(y) --b",
      "sum(a) by (x) - 1",
  };
  for (const char* q : queries) {
    ParseResult tree = Parse(q);
    ASSERT_TRUE(tree.has_value()) << q << ": " << tree.error().text;
    const size_t printed = Print(**tree).size();
    // Counted from the query text alone, without the tree, and with no limit to stop it. The
    // result may fall short of the printed size but must not exceed it.
    EXPECT_LE(TokensPrintedSize(q, kNoPrintedLimit), printed) << q;
    ParseOptions exact;
    // The limit is inclusive, so a count that is a single byte too high refuses the query here.
    exact.max_printed = printed;
    ParseResult bounded = Parse(q, exact);
    EXPECT_TRUE(bounded.has_value()) << q << ": " << bounded.error().text;
  }
}

TEST(ParseLimitsTest, TooLongPrintedTextIsRefusedWithItsBound) {
  ParseOptions options;
  options.max_printed = 100;
  // Refused by the tokens, before any tree is built ...
  std::string wide = "a";
  // Each round turns a length of n into 2n + 3: 1, 5, 13 and so on, up to 4093 after ten rounds.
  // The tree is only 21 nodes high, so it is the size that gets this refused and not the nesting.
  for (int level = 0; level < 10; ++level) wide = "(" + wide + "+" + wide + ")";
  ParseResult r = Parse(wide, options);
  ASSERT_FALSE(r.has_value());
  // limit marks a refusal for size; printed then holds the count that went over.
  EXPECT_TRUE(r.error().limit);
  EXPECT_GT(r.error().printed, 100u);
  EXPECT_TRUE(r.error().text.ends_with("exceeds the limit of 100 bytes")) << r.error().text;
  // ... and by the tree, counting the matcher added to every selector that
  // does not hold it: a{project_id="p1"} + b{project_id="p1"} (41 bytes)
  // counts as 37 at least.
  options.added_label = "project_id";
  options.added_value = "p1";
  // One below the expected count, so the refusal must report exactly 37.
  options.max_printed = 36;
  r = Parse("a + b", options);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().limit);
  EXPECT_EQ(r.error().printed, 37u);
  // The same query passes once the limit equals the count, which pins the boundary from both
  // sides.
  options.max_printed = 37;
  EXPECT_TRUE(Parse("a + b", options).has_value());
  const std::string held = "b{project_id=\"p1\"}";
  // This selector already holds the matcher, so nothing may be added for it: its own 18 bytes are
  // enough.
  options.max_printed = held.size();
  EXPECT_TRUE(Parse(held, options).has_value());
}

}  // namespace
}  // namespace querylang
