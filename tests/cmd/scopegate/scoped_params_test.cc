// Scoping the series-selecting parameters of the data-source routes.

#include "cmd/scopegate/scoped_params.h"
#include "querylang/parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace scopegate {
namespace {

using Strings = std::vector<std::string>;

// An empty `match` makes the test leave the key out of the parameters altogether, and an empty
// `forwarded` demands that the key is absent, not that it is present with an empty list.
struct MatchCase {
  Strings match;      // the caller's match[] values; empty: none given
  const char* scope;  // "" is all projects
  NoMatchers none;
  Strings forwarded;  // the match[] values after scoping; empty: none
};

TEST(ScopeMatchParams, EverySelectorIsScopedAndNoneTravelsUnscoped) {
  const MatchCase cases[] = {
      {{"up"}, "p1", NoMatchers::kForwardNone, {"up{project_id=\"p1\"}"}},
      {{"up", "{job=\"a\"}"},
       "p1",
       NoMatchers::kForwardNone,
       {"up{project_id=\"p1\"}", "{job=\"a\",project_id=\"p1\"}"}},
      // Tricks select nothing but the project's series.
      {{"{project_id=~\".+\"}"},
       "p1",
       NoMatchers::kForwardNone,
       {"{project_id=\"p1\",project_id=~\".+\"}"}},
      {{"up{project_id!=\"p1\"}"},
       "p1",
       NoMatchers::kForwardNone,
       {"up{project_id!=\"p1\",project_id=\"p1\"}"}},
      {{"up{project_id=\"p2\"}"},
       "p1",
       NoMatchers::kForwardNone,
       {"up{project_id=\"p1\",project_id=\"p2\"}"}},
      {{"{__name__=\"up\"}"},
       "p1",
       NoMatchers::kForwardNone,
       {"{__name__=\"up\",project_id=\"p1\"}"}},
      // No match[]: nothing, or the project's own selector.
      {{}, "p1", NoMatchers::kForwardNone, {}},
      {{}, "p1", NoMatchers::kSelectProject, {"{project_id=\"p1\"}"}},
      {{}, "a\"b", NoMatchers::kSelectProject, {"{project_id=\"a\\\"b\"}"}},
      // All projects: as written, nothing added.
      {{}, "", NoMatchers::kSelectProject, {}},
      {{"up{project_id=\"p2\",job=\"x\"}"},
       "",
       NoMatchers::kForwardNone,
       {"up{job=\"x\",project_id=\"p2\"}"}},
      {{"up"}, "", NoMatchers::kSelectProject, {"up"}},
  };
  for (const MatchCase& c : cases) {
    platform::Values params;
    if (!c.match.empty()) params["match[]"] = c.match;
    params["start"] = {"1"};
    std::optional<BadData> bad = ScopeMatchParams(c.scope, c.none, params);
    ASSERT_FALSE(bad) << bad->error;
    const std::string* first = c.match.empty() ? nullptr : &c.match[0];
    SCOPED_TRACE(first ? *first : "<none>");
    if (c.forwarded.empty()) {
      EXPECT_FALSE(params.contains("match[]"));
    } else {
      EXPECT_EQ(params["match[]"], c.forwarded);
    }
    EXPECT_EQ(params["start"], Strings{"1"});
  }
}

// A valid "up" comes first in every row, so an implementation that rewrote values one at a time
// would have scoped it before meeting the bad one. The last check demands all or nothing.
TEST(ScopeMatchParams, AnythingButASeriesSelectorIsBadDataAndLeavesTheParams) {
  // Valid PromQL is refused too when it is more than a bare selector, such as "up offset 5m".
  // {project_id!="p1"} also matches an empty label, so it is refused as the caller wrote it,
  // although the added matcher would narrow it.
  const char* refused[] = {
      "up{",    "rate(up[5m])", "up[5m]", "up offset 5m",         "sum(up)",   "(up)", "1",
      "\"up\"", "{job=\"\"}",   "",       "{project_id!=\"p1\"}", "{a=~\"(\"}"};
  for (const char* match : refused) {
    SCOPED_TRACE(match);
    platform::Values params;
    params["match[]"] = {"up", match};
    std::optional<BadData> bad = ScopeMatchParams("p1", NoMatchers::kForwardNone, params);
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->error.starts_with("invalid parameter \"match[]\": ")) << bad->error;
    EXPECT_EQ(params["match[]"], (Strings{"up", match}));
  }
}

TEST(ScopeQueryParam, OneScopedQueryReplacesEveryValue) {
  platform::Values params;
  params["query"] = {"a", "b"};
  ASSERT_FALSE(ScopeQueryParam("sum(up)", "p1", params));
  EXPECT_EQ(params["query"], Strings{"sum(up{project_id=\"p1\"})"});

  // The unclosed call fails to parse, and the query stored by the successful call above must
  // survive it.
  std::optional<BadData> bad = ScopeQueryParam("sum(", "p1", params);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->error.starts_with("invalid parameter \"query\": ")) << bad->error;
  EXPECT_EQ(params["query"], Strings{"sum(up{project_id=\"p1\"})"});
  EXPECT_TRUE(ScopeQueryParam("", "p1", params));
}

// A query printed longer than the upstream reads, and regular expressions
// over the request's budget, are refused by the parse: nothing is printed.
TEST(ScopeQueryParam, BoundsAreRefusedAsBadData) {
  // A balanced tree of 2^18 selectors, 1.3 MB as written.
  std::string wide = "a";
  for (int level = 0; level < 18; ++level) wide = "(" + wide + "+" + wide + ")";
  platform::Values params;
  params["query"] = {"x"};
  std::optional<BadData> bad = ScopeQueryParam(wide, "p1", params);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->error.starts_with("forwarded request target of at least ")) << bad->error;
  EXPECT_TRUE(bad->error.ends_with(" bytes exceeds the upstream's limit of 1044480 bytes"))
      << bad->error;
  EXPECT_EQ(params["query"], Strings{"x"});

  // For all projects nothing is added and the printed text would fit, but
  // the tree of 2^16 selectors would take some 20 MB: refused while it grows.
  std::string dense = "a";
  for (int level = 0; level < 16; ++level) dense = "(" + dense + "+" + dense + ")";
  bad = ScopeQueryParam(dense, "", params);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->limit);
  EXPECT_TRUE(bad->error.starts_with("query of " + std::to_string(dense.size()) +
                                     " bytes builds a tree of at least "))
      << bad->error;
  EXPECT_TRUE(bad->error.ends_with(" bytes, over its limit of " +
                                   std::to_string(querylang::TreeLimitFor(dense.size())) +
                                   " bytes"))
      << bad->error;
  EXPECT_EQ(params["query"], Strings{"x"});
  // So is a match[] value of that many matchers.
  params.clear();
  params["match[]"] = {"a{" + [] {
    std::string m;
    for (int i = 0; i < 40000; ++i) m += "b=\"\",";
    return m;
  }() + "}"};
  const size_t match_size = params["match[]"][0].size();
  bad = ScopeMatchParams("", NoMatchers::kForwardNone, params);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->limit);
  EXPECT_NE(bad->error.find("over its limit of " +
                            std::to_string(querylang::TreeLimitFor(match_size)) + " bytes"),
            std::string::npos)
      << bad->error;
  params["query"] = {"x"};

  std::string costly = "up{";
  for (int i = 0; i < 40; ++i)
    costly += "a" + std::to_string(i) + "=~\"\\\\pL{400}" + std::to_string(i) + "\",";
  costly += "}";
  bad = ScopeQueryParam(costly, "p1", params);
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->error.find("budget of 300000"), std::string::npos) << bad->error;

  // The budget is the request's: spread over match[] values, it runs out alike.
  params.clear();
  for (int i = 0; i < 40; ++i) {
    params["match[]"].push_back("up{a=~\"\\\\pL{400}" + std::to_string(i) + "\"}");
  }
  bad = ScopeMatchParams("p1", NoMatchers::kForwardNone, params);
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->error.find("budget of 300000"), std::string::npos) << bad->error;
}

// A raw newline inside a JSON string is a syntax error, so the parse itself fails if the text is
// not escaped. The size check rules out members beyond the three read here.
TEST(BadDataBody, IsPrometheusErrorDocumentWithTheTextEscaped) {
  const std::string body = BadDataBody("invalid parameter \"query\": bad\nthing");
  boost::json::value doc = boost::json::parse(body);
  EXPECT_EQ(doc.at("status"), "error");
  EXPECT_EQ(doc.at("errorType"), "bad_data");
  EXPECT_EQ(doc.at("error"), "invalid parameter \"query\": bad\nthing");
  EXPECT_EQ(doc.as_object().size(), 3u);
}

}  // namespace
}  // namespace scopegate
