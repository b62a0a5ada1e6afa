// Scoping queries to a project, and to all projects.

#include <string>

#include <gtest/gtest.h>

#include "cmd/scopegate/adjust.h"

namespace scopegate {
namespace {

using querylang::LabelMatcher;
using querylang::MatchType;

// One query, the project it is scoped to and the exact text expected back. An empty `scope` stands
// for all projects. The comparison is by text, so spacing, matcher order and the spelling of
// durations in `forwarded` all matter.
struct Case {
  const char* query;
  const char* scope;
  const char* forwarded;
};

// The ASSERT leaves this helper alone, not the calling test, so the remaining cases of a table
// still run after a rejected query. It also keeps `*r` from being read when there is no value.
// Since every failure is reported from these same lines, the messages carry the query, and the
// mismatch message the scope as well.
void ExpectForwarded(const Case& c) {
  platform::Result<std::string> r = ExpressionAdjuster(c.scope).Adjust(c.query);
  ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error().message();
  EXPECT_EQ(*r, c.forwarded) << "query " << c.query << " scope '" << c.scope << "'";
}

TEST(AdjustTest, WorkedExamples) {
  // Expected matchers stand in the order of their text: by label name, then != before = before =~,
  // then by value. This holds for an empty scope too, where `project_id="p2",job="x"` comes back
  // with job first. A query for p2 scoped to p1 keeps both matchers; as a series must satisfy all
  // of them, it selects nothing instead of p2's data.
  const Case cases[] = {
      {"up", "p1", "up{project_id=\"p1\"}"},
      {"rate(requests_total{job=\"api\"}[5m])", "p1",
       "rate(requests_total{job=\"api\",project_id=\"p1\"}[5m])"},
      {"sum by (job) (rate(errors[5m])) / sum by (job) (rate(requests[5m]))", "p1",
       "sum by(job) (rate(errors{project_id=\"p1\"}[5m])) / sum by(job) "
       "(rate(requests{project_id=\"p1\"}[5m]))"},
      {"up{project_id=\"p1\"}", "p1", "up{project_id=\"p1\"}"},
      {"up{project_id=\"p2\"}", "p1", "up{project_id=\"p1\",project_id=\"p2\"}"},
      {"up{project_id!=\"p1\"}", "p1", "up{project_id!=\"p1\",project_id=\"p1\"}"},
      {"up{project_id=~\".*\"}", "p1", "up{project_id=\"p1\",project_id=~\".*\"}"},
      {"up{project_id=\"p1\",project_id!=\"p1\"}", "p1",
       "up{project_id!=\"p1\",project_id=\"p1\"}"},
      {"(up)", "p1", "(up{project_id=\"p1\"})"},
      {"max_over_time((up)[1h:5m])", "p1", "max_over_time((up{project_id=\"p1\"})[1h:5m])"},
      {"topk(scalar(count(up)), up)", "p1",
       "topk(scalar(count(up{project_id=\"p1\"})), up{project_id=\"p1\"})"},
      {"-up offset 1h", "p1", "-up{project_id=\"p1\"} offset 1h"},
      {"count_values(\"project_id\", up)", "p1",
       "count_values(\"project_id\", up{project_id=\"p1\"})"},
      {"sum without (project_id) (up)", "p1", "sum without(project_id) (up{project_id=\"p1\"})"},
      {"{__name__=\"up\"}", "p1", "{__name__=\"up\",project_id=\"p1\"}"},
      {"up > 5", "p1", "up{project_id=\"p1\"} > 5"},
      {"time()", "p1", "time()"},
      {"up{project_id=\"p2\",job=\"x\"}", "", "up{job=\"x\",project_id=\"p2\"}"},
      {"up{project_id=\"p2\",project_id=\"p3\"}", "", "up{project_id=\"p2\",project_id=\"p3\"}"},
      {"up", "", "up"},
  };
  for (const Case& c : cases) ExpectForwarded(c);
}

// Scoping only adds project_id="P", unless the selector holds exactly that
// matcher already; what the caller wrote is kept, so a project variable's
// shapes (=~".*", =~".+", =~"P|Q", !="Q") narrow within the project as they
// would in the project's own store.
TEST(AdjustTest, ScopingOnlyAdds) {
  const Case cases[] = {
      {"up{project_id=~\"p1\"}", "p1", "up{project_id=\"p1\",project_id=~\"p1\"}"},
      {"up{project_id!~\"p1\"}", "p1", "up{project_id!~\"p1\",project_id=\"p1\"}"},
      {"up{project_id=~\"p1|p2\"}", "p1", "up{project_id=\"p1\",project_id=~\"p1|p2\"}"},
      {"up{project_id=~\".+\"}", "p1", "up{project_id=\"p1\",project_id=~\".+\"}"},
      {"up{project_id!=\"q\"}", "p1", "up{project_id!=\"q\",project_id=\"p1\"}"},
      {"{project_id=~\"(p1|p2)\",job=\"a\"}[5m]", "p1",
       "{job=\"a\",project_id=\"p1\",project_id=~\"(p1|p2)\"}[5m]"},
      {"up{project_id=\"p1\",project_id=\"p2\"}", "p1", "up{project_id=\"p1\",project_id=\"p2\"}"},
      // The matcher held anywhere in the list counts, not only the first.
      {"up{project_id=\"p2\",project_id=\"p1\"}", "p1", "up{project_id=\"p1\",project_id=\"p2\"}"},
      {"up{project_id=~\".*\",project_id=\"p1\"}", "p1",
       "up{project_id=\"p1\",project_id=~\".*\"}"},
      {"project_id", "p1", "project_id{project_id=\"p1\"}"},
      {"up{Project_id=\"p2\"}", "p1", "up{Project_id=\"p2\",project_id=\"p1\"}"},
      {"up", "a\"b", "up{project_id=\"a\\\"b\"}"},
      {"up", "\xC2\xA0", "up{project_id=\"\\u00a0\"}"},
      // All projects: every selector as written, an administrator's picked
      // project included.
      {"up{job=\"x\",project_id=~\"p.*\",project_id!=\"p3\"}", "",
       "up{job=\"x\",project_id!=\"p3\",project_id=~\"p.*\"}"},
      {"{project_id=\"p2\"}", "", "{project_id=\"p2\"}"},
      {"{project_id=\"p2\"} offset 5m", "", "{project_id=\"p2\"} offset 5m"},
      {"sum({project_id=\"p2\"})", "", "sum({project_id=\"p2\"})"},
      {"{project_id=\"p2\",job=\"\"}", "", "{job=\"\",project_id=\"p2\"}"},
  };
  for (const Case& c : cases) ExpectForwarded(c);
}

// Selectors are reached wherever an expression can hold one: operands, aggregation parameters,
// function arguments and subqueries. Label names in grouping and matching clauses, and string
// arguments that spell project_id, stay untouched.
TEST(AdjustTest, EverySelectorPosition) {
  // Some texts change through printing, not scoping: 1h30m becomes 90m, the trailing comma of
  // `on(a,)` goes, and `@ end()` moves behind the range. In the `sum * on(a,) group(min)` case,
  // `sum` and `min` are metric names, so both get the matcher. Queries without a selector, such as
  // `1 + 2`, come back as they were.
  const Case cases[] = {
      {"-foo", "p1", "-foo{project_id=\"p1\"}"},
      {"foo[5m:1m]", "p1", "foo{project_id=\"p1\"}[5m:1m]"},
      {"a + ignoring(project_id) group_left(project_id) b", "p1",
       "a{project_id=\"p1\"} + ignoring(project_id) group_left(project_id) b{project_id=\"p1\"}"},
      {"quantile(scalar(q), foo)", "p1",
       "quantile(scalar(q{project_id=\"p1\"}), foo{project_id=\"p1\"})"},
      {"label_replace(foo, \"project_id\", \"x\", \"project_id\", \".*\")", "p1",
       "label_replace(foo{project_id=\"p1\"}, \"project_id\", \"x\", \"project_id\", \".*\")"},
      {"a + sum_over_time((b)[5m:1m])", "p1",
       "a{project_id=\"p1\"} + sum_over_time((b{project_id=\"p1\"})[5m:1m])"},
      // Modifiers are carried through unchanged.
      {"foo @ 1609746000 offset -5m", "p1", "foo{project_id=\"p1\"} @ 1609746000 offset -5m"},
      {"rate(x{a=\"b\"}[5m] @ end() offset -1w)", "p1",
       "rate(x{a=\"b\",project_id=\"p1\"}[5m] @ end() offset -1w)"},
      {"max_over_time((up @ start())[1h30m:5m] offset -5m)", "p1",
       "max_over_time((up{project_id=\"p1\"} @ start())[90m:5m] offset -5m)"},
      {"foo @ end() [5m]", "p1", "foo{project_id=\"p1\"}[5m] @ end()"},
      {"sum * on(a,) group(min)", "p1",
       "sum{project_id=\"p1\"} * on(a) group(min{project_id=\"p1\"})"},
      {"foo atan2 last_over_time(bar[500ms])", "p1",
       "foo{project_id=\"p1\"} atan2 last_over_time(bar{project_id=\"p1\"}[500ms])"},
      {"{project_id=\"p2\"} @ 5", "", "{project_id=\"p2\"} @ 5"},
      // An empty clause is kept: not every engine reads it like none.
      {"sum by (job) (up) ^ ignoring() sum by (job) (vector(100))", "p1",
       "sum by(job) (up{project_id=\"p1\"}) ^ ignoring() sum by(job) (vector(100))"},
      {"1 + 2", "p1", "1 + 2"},
      {"1 < bool 2", "p1", "1 < bool 2"},
      {"\"text\"", "p1", "\"text\""},
  };
  for (const Case& c : cases) ExpectForwarded(c);
}

TEST(AdjustTest, RejectedQueriesPassTheFailureOn) {
  // Bad syntax and bad typing are both covered: no expression at all, two in a row, a selector
  // without matchers, a scalar comparison lacking `bool`, and a range function given an instant
  // vector.
  for (const char* q : {"", "foo bar", "{}", "1 < 2", "rate(foo)"}) {
    platform::Result<std::string> r = ExpressionAdjuster("p1").Adjust(q);
    // Stops the whole test at the first accepted query, since the lines below read an error that
    // would not be there.
    ASSERT_FALSE(r.has_value()) << q;
    EXPECT_TRUE(r.error().IsInvalid()) << q;
    EXPECT_FALSE(r.error().message().empty()) << q;
  }
}

// Works on a bare matcher list instead of query text. Here the caller's order is kept and an added
// matcher goes last, with none of the sorting seen in printed queries.
TEST(AdjustTest, PayloadKeepsEveryMatcherAndAppends) {
  std::vector<LabelMatcher> in;
  in.push_back(LabelMatcher::Equal("job", "x"));
  in.push_back(*LabelMatcher::Make(MatchType::kRegexMatch, "project_id", "p.*"));
  in.push_back(LabelMatcher::Equal("project_id", "p9"));
  // Names p1 but excludes it, so it must not be taken for the matcher that scoping to p1 looks
  // for.
  in.push_back(*LabelMatcher::Make(MatchType::kNotEqual, "project_id", "p1"));

  // Compares what the caller wrote: type, name and value. The compiled pattern is left out.
  auto same = [](const LabelMatcher& a, const LabelMatcher& b) {
    return a.type == b.type && a.name == b.name && a.value == b.value;
  };
  std::vector<LabelMatcher> out = ExpressionAdjuster("p1").adjustPayload(in);
  // Four matchers plus the added one. The size is asserted first because the lines below index up
  // to out[4].
  ASSERT_EQ(out.size(), 5u);
  for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(same(out[i], in[i])) << i;
  EXPECT_EQ(out[4].name, "project_id");
  EXPECT_EQ(out[4].value, "p1");
  EXPECT_EQ(out[4].type, MatchType::kEqual);

  out = ExpressionAdjuster("").adjustPayload(in);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(same(out[i], in[i])) << i;

  // Already holding project_id="p9": nothing to add.
  out = ExpressionAdjuster("p9").adjustPayload(in);
  // The held matcher is third in the list, behind a regular expression on the same label, so
  // stopping at the first project_id would wrongly add a second p9.
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(same(out[i], in[i])) << i;
}

}  // namespace
}  // namespace scopegate
