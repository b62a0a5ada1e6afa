// Canonical printing of parsed queries, and the number, duration and quoting
// rules it is built from.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "querylang/parser.h"
#include "querylang/printer.h"
#include "querylang/quote.h"

namespace querylang {
namespace {

// Pins the canonical text of queries from two sides: whole queries pass through Parse and then
// Print and are compared with a table, while the appenders for numbers, durations and quoted
// strings are called directly with values. Every direct call gets a fresh output string, so a
// comparison sees that case alone. Quoted strings are mainly checked by reading them back through
// Unquote, because there the bytes matter more than the spelling.
std::string Reprint(std::string_view q) {
  ParseResult r = Parse(q);
  // A rejected query becomes text that matches no row, so the mismatch shows the parser's message
  // and an empty result is never dereferenced.
  if (!r.has_value()) return "REJECTED: " + r.error().text;
  // The first star takes the value out of the result, the second reaches the tree it holds; r
  // keeps that tree alive until Print has returned.
  return Print(**r);
}

// Signs fold into a literal but not into anything else: "--5" prints as 5, while "--foo" and
// "-(5)" keep theirs. A time after @ stays in plain digits (1609746000), unlike an ordinary
// number, where 1000000 becomes 1e+06. The @ modifier is printed before offset whichever was
// written first.
TEST(PrintTest, CanonicalForms) {
  struct Case {
    // C++ resolves its own escapes first: "\\x41" in a row reaches the parser as a backslash, x41,
    // and is decoded there, whereas "\xC3\xA9" in the printed column is already two raw bytes.
    const char* query;
    const char* printed;
  };
  const Case cases[] = {
      {"SUM BY (job) (Foo)", "sum by(job) (Foo)"},
      {"sum(foo) by (job)", "sum by(job) (foo)"},
      {"sum by () (foo)", "sum(foo)"},
      {"sum without () (foo)", "sum without() (foo)"},
      {"topk(5, foo)", "topk(5, foo)"},
      {"count_values('v', foo)", "count_values(\"v\", foo)"},
      {"foo{b=\"1\", a=\"2\",}", "foo{a=\"2\",b=\"1\"}"},
      {"foo{}", "foo"},
      {"{__name__=~\"foo.*\"}", "{__name__=~\"foo.*\"}"},
      {"{__name__=\"foo\", job=\"x\"}", "{__name__=\"foo\",job=\"x\"}"},
      {"foo{path=~'a\\\\.b'}", "foo{path=~\"a\\\\.b\"}"},
      {"foo{a='x\\ty'}", "foo{a=\"x\\ty\"}"},
      {"foo{a=\"\\x41\"}", "foo{a=\"A\"}"},
      {"foo{a=\"\\u00e9\"}", "foo{a=\"\xC3\xA9\"}"},
      {"rate(foo[120s] offset 90m)", "rate(foo[2m] offset 90m)"},
      {"foo offset 7d", "foo offset 1w"},
      {"foo[5m:1m] offset 1h", "foo[5m:1m] offset 1h"},
      {"max_over_time(rate(foo[5m])[30m:])", "max_over_time(rate(foo[5m])[30m:])"},
      {"(foo)[5m:1m]", "(foo)[5m:1m]"},
      {"foo > 1000000", "foo > 1e+06"},
      {"foo * 0x10 + 010", "foo * 16 + 8"},
      {"foo > -Inf", "foo > -Inf"},
      {"1 < bool 2", "1 < bool 2"},
      {"a * on(x) group_left b", "a * on(x) group_left() b"},
      {"a + ignoring(x, y) b", "a + ignoring(x, y) b"},
      // Clauses are printed as written, also empty ones and beside a scalar.
      {"a * ignoring() group_left(x) b", "a * ignoring() group_left(x) b"},
      {"a ^ ignoring() b", "a ^ ignoring() b"},
      {"a ^ IGNORING ( ) 2", "a ^ ignoring() 2"},
      {"a + on() 1", "a + on() 1"},
      {"a and on() b", "a and on() b"},
      {"a and ignoring() b", "a and ignoring() b"},
      {"a + b", "a + b"},
      {"- (foo)", "-(foo)"},
      {"- 5", "-5"},
      {"2 ^ 3 ^ 2", "2 ^ 3 ^ 2"},
      {"a - b - c", "a - b - c"},
      {"foo # comment", "foo"},
      {"\"text\"", "\"text\""},
      {"hour()", "hour()"},
      {"label_join(foo, \"dst\", \",\")", "label_join(foo, \"dst\", \",\")"},
      // Beyond the basic table: keyword case, quote forms, modifiers.
      {"a > BOOL ON(x) GROUP_RIGHT(y) b", "a > bool on(x) group_right(y) b"},
      {"a OR b UNLESS c", "a or b unless c"},
      {"`a\\b`", "\"a\\\\b\""},
      {"--foo", "--foo"},
      {"-+5", "-5"},
      {"--5", "5"},
      {"-(5)", "-(5)"},
      {"foo[1y]", "foo[1y]"},
      {"foo[365d] offset 52w", "foo[1y] offset 52w"},
      {"foo[10d]", "foo[10d]"},
      {"foo + max_over_time((bar)[5m:1m])", "foo + max_over_time((bar)[5m:1m])"},
      // Durations in their largest exact unit, negative offsets, @.
      {"foo[1h30m]", "foo[90m]"},
      {"foo[5m30s]", "foo[330s]"},
      {"foo[500ms]", "foo[500ms]"},
      {"foo[1s1ms]", "foo[1001ms]"},
      {"foo[2w1d]", "foo[15d]"},
      {"up[ 5m]", "up[5m]"},
      {"foo offset -5m", "foo offset -5m"},
      {"foo offset - 1h30m", "foo offset -90m"},
      {"rate(x[5m] offset -1w)", "rate(x[5m] offset -1w)"},
      {"foo @ 1609746000", "foo @ 1609746000"},
      {"foo @ 1609746000.5", "foo @ 1609746000.5"},
      {"foo @ 0.001", "foo @ 0.001"},
      {"foo @ -5", "foo @ -5"},
      {"foo @ - 5", "foo @ -5"},
      {"foo @ +5", "foo @ 5"},
      {"foo @ 0x10", "foo @ 16"},
      {"foo @ 1e3", "foo @ 1000"},
      {"foo @ start()", "foo @ start()"},
      {"foo @ END ( )", "foo @ end()"},
      {"foo offset 5m @ 10", "foo @ 10 offset 5m"},
      {"foo @ end() [5m]", "foo[5m] @ end()"},
      {"x[5m:] offset -5m @ start()", "x[5m:] @ start() offset -5m"},
      {"max_over_time(x @ 100 [5m:1m] @ 200)", "max_over_time(x @ 100[5m:1m] @ 200)"},
      // group, atan2, numbers ending in a point, trailing commas.
      {"GROUP by (a) (foo)", "group by(a) (foo)"},
      {"foo ATAN2 bar", "foo atan2 bar"},
      {"1./6.", "1 / 6"},
      {"sum by (foo,)(x)", "sum by(foo) (x)"},
      {"a * on(b,) group_left(c,) d", "a * on(b) group_left(c) d"},
      // Operator words as metric names keep their spelling.
      {"foo * sum", "foo * sum"},
      {"SUM", "SUM"},
      {"offset offset 5m", "offset offset 5m"},
      {"sum{a=\"b\"} @ 5", "sum{a=\"b\"} @ 5"},
      {"foo offset 5m [10m:]", "foo offset 5m[10m:]"},
      {"sum by (sum, on, bool) (foo)", "sum by(sum, on, bool) (foo)"},
      {"quantile(0.9, foo) without (a)", "quantile without(a) (0.9, foo)"},
      {"foo:bar:rate5m", "foo:bar:rate5m"},
  };
  for (const Case& c : cases) {
    // All rows fail at this same place, so the query is added to tell them apart; EXPECT lets the
    // remaining rows run.
    EXPECT_EQ(Reprint(c.query), c.printed) << "query: " << c.query;
  }
}

// Plain digits are expected from 0.0001 up to 999999, and an exponent of at least two digits
// outside that range: 1e-5 gives 1e-05, 1234567 gives 1.234567e+06. The digits are as many as the
// value needs to read back exactly, 16 for a third.
TEST(PrintTest, Numbers) {
  struct Case {
    double value;
    const char* printed;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {1.5, "1.5"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {2.5e100, "2.5e+100"},
      {-1234.5, "-1234.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendNumber(c.value, &out);
    // Comparing text tells -0 from 0, which are equal as doubles, and lets NaN be checked, which
    // is not equal even to itself.
    EXPECT_EQ(out, c.printed);
  }
}

// A unit is used only if it divides the duration exactly: 5400 s is 1.5 hours, so it prints as
// 90m, and 10 days are no whole number of weeks, so they stay 10d. 364 days are 52 * 7 and give
// 52w, one day more gives 1y.
TEST(PrintTest, Durations) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    Duration d;
    const char* printed;
  };
  const Case cases[] = {
      {seconds(1), "1s"},           {seconds(90), "90s"},          {seconds(5400), "90m"},
      {seconds(7200), "2h"},        {seconds(86400 * 7), "1w"},    {seconds(86400 * 10), "10d"},
      {seconds(86400 * 365), "1y"}, {seconds(86400 * 364), "52w"}, {milliseconds(1500), "1500ms"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendDuration(c.d, &out);
    EXPECT_EQ(out, c.printed);
  }
}

// How each character is escaped is platform/text's table (tests/platform/text);
// here: whatever the printer quotes reads back as the same bytes, which needs
// U+FFFD escaped, since a literal may not hold it.
TEST(QuoteTest, PrintedLiteralsReadBack) {
  // The string starting with a zero byte needs its length of 4, or it would end at once and be
  // empty. "a\xff" and "b\xC3" are separate literals because a hex escape would swallow the b as
  // another digit. Some values are not valid UTF-8, such as a lone 0xFF or a cut-off sequence, and
  // must survive too.
  const std::string values[] = {
      "plain text",
      "q\"b\\",
      "\a\b\f\n\r\t\v",
      std::string("\x00\x01\x1f\x7f", 4),
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
      "\xC2\xA0",
      "\xE2\x80\x8B",
      "\xF3\xA0\x80\x81",
      "\xEF\xBF\xBD",
      "a\xff"
      "b\xC3",
      "\xED\xA0\x80",
  };
  for (const std::string& value : values) {
    std::string out;
    AppendQuoted(value, &out);
    std::string back, error;
    // ASSERT stops here because a literal that cannot be read leaves nothing useful to compare.
    ASSERT_TRUE(Unquote(out, &back, &error)) << out << ": " << error;
    EXPECT_EQ(back, value);
  }
  std::string out;
  AppendQuoted("\xEF\xBF\xBD", &out);
  // The loop accepts any escape that reads back; this fixes the exact spelling, with lower-case
  // hex digits.
  EXPECT_EQ(out, "\"\\ufffd\"");
}

}  // namespace
}  // namespace querylang
