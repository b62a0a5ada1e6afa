// The memo of scoped expressions: a repeated expression comes out as adjusting it again
// would print it, for its own project only.

#include "cmd/scopegate/adjusted_memo.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/scopegate/adjust.h"
#include "cmd/scopegate/forwarder.h"
#include "cmd/scopegate/scoped_params.h"

namespace scopegate {
namespace {

// The forwarded query for `query` scoped to `scope`, through ScopeQueryParam; "bad: <error>"
// when it is refused.
std::string Scoped(const std::string& query, const std::string& scope) {
  platform::Values params;
  if (auto bad = ScopeQueryParam(query, scope, params)) return "bad: " + bad->error;
  return params["query"].at(0);
}

// What adjusting afresh prints, with no memo.
std::string Fresh(const std::string& query, const std::string& scope) {
  platform::Result<std::string> adjusted =
      ExpressionAdjuster(scope).Adjust(query, kForwardTargetLimit);
  return adjusted ? *adjusted : "bad: " + adjusted.error().message();
}

TEST(AdjustedMemo, RepeatedExpressionsComeOutAsAdjustedAfreshForTheirOwnProject) {
  std::vector<std::string> queries = {
      "up",
      "rate(http_requests_total{job=\"api\"}[5m])",
      "sum by (job) (rate(x{project_id=~\".+\"}[1m])) / on() group_left vector(1)",
      "up{project_id=\"p2\"} or absent(up)",
      "up{",  // refused, every time
  };
  // More distinct expressions than a thread remembers: the first ones are replaced.
  for (size_t i = 0; i < 2 * AdjustedMemo::kEntries; ++i) {
    queries.push_back("m" + std::to_string(i) + "{a=\"b\"}");
  }
  const std::vector<std::string> scopes = {"p1", "p2", "", "p1\"}"};
  for (int round = 0; round < 3; ++round) {
    for (const std::string& q : queries) {
      for (const std::string& s : scopes) {
        // A refusal reads as ScopeQueryParam words it; a success as adjusting prints it.
        const std::string fresh = Fresh(q, s);
        const std::string scoped = Scoped(q, s);
        if (fresh.rfind("bad: ", 0) == 0) {
          EXPECT_EQ(scoped.rfind("bad: ", 0), 0u) << q << " for " << s;
        } else {
          EXPECT_EQ(scoped, fresh) << q << " for " << s;
        }
      }
    }
  }
}

TEST(AdjustedMemo, RemembersByExactExpressionAndScopeWithinItsBounds) {
  AdjustedMemo::Remember("q", "p1", "q{project_id=\"p1\"}");
  ASSERT_NE(AdjustedMemo::Find("q", "p1"), nullptr);
  EXPECT_EQ(*AdjustedMemo::Find("q", "p1"), "q{project_id=\"p1\"}");
  EXPECT_EQ(AdjustedMemo::Find("q", "p2"), nullptr);
  EXPECT_EQ(AdjustedMemo::Find("q", ""), nullptr);
  EXPECT_EQ(AdjustedMemo::Find("q ", "p1"), nullptr);
  EXPECT_EQ(AdjustedMemo::Find("Q", "p1"), nullptr);

  // Too long to remember.
  const std::string longest(AdjustedMemo::kLongest, 'x');
  AdjustedMemo::Remember("long", "p1", longest);
  EXPECT_EQ(AdjustedMemo::Find("long", "p1"), nullptr);

  // Each thread has its own memo.
  bool seen_elsewhere = true;
  std::thread([&] { seen_elsewhere = AdjustedMemo::Find("q", "p1") != nullptr; }).join();
  EXPECT_FALSE(seen_elsewhere);

  // Replaced in turn: after kEntries others, the first is gone.
  for (size_t i = 0; i < AdjustedMemo::kEntries; ++i) {
    AdjustedMemo::Remember("other" + std::to_string(i), "p1", "x");
  }
  EXPECT_EQ(AdjustedMemo::Find("q", "p1"), nullptr);
  ASSERT_NE(AdjustedMemo::Find("other0", "p1"), nullptr);
}

}  // namespace
}  // namespace scopegate
