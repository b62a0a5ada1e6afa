// The allow-list of the parameters each upstream route is sent.

#include "cmd/scopegate/allowed_params.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace scopegate {
namespace {

using Strings = std::vector<std::string>;

// Every name a caller might send: the ones Prometheus documents for some route,
// the ones other engines read, the service's own switch, and made-up ones.
platform::Values EveryName() {
  platform::Values params;
  for (const char* name : {"query",
                           "time",
                           "timeout",
                           "limit",
                           "lookback_delta",
                           "stats",
                           "start",
                           "end",
                           "step",
                           "match[]",
                           "limit_per_metric",
                           "metric",
                           "match",
                           "trace",
                           "extra_label",
                           "extra_filters[]",
                           "nocache",
                           "all_projects",
                           "Query",
                           "match[",
                           "query ",
                           "",
                           "x"}) {
    params[name] = {std::string("value-of-") + name};
  }
  return params;
}

Strings NamesOf(const platform::Values& params) {
  Strings names;
  for (const auto& [name, values] : params) names.push_back(name);
  return names;
}

struct RouteCase {
  const char* path;
  Strings kept;  // in byte order
};

TEST(DropUnlisted, EachRouteKeepsItsDocumentedParametersOnly) {
  const Strings selectors = {"end", "limit", "match[]", "start"};
  const RouteCase cases[] = {
      {"/api/v1/query", {"limit", "lookback_delta", "query", "stats", "time", "timeout"}},
      {"/api/v1/query_range",
       {"end", "limit", "lookback_delta", "query", "start", "stats", "step", "timeout"}},
      {"/api/v1/query_exemplars", {"end", "query", "start"}},
      {"/api/v1/series", selectors},
      {"/api/v1/labels", selectors},
      {"/api/v1/label/job/values", selectors},
      {"/api/v1/label/__name__/values", selectors},
      {"/api/v1/label/a b?c/values", selectors},
      {"/api/v1/metadata", {"limit", "limit_per_metric", "metric"}},
      {"/api/v1/status/buildinfo", {}},
      // Paths that are no route forward nothing.
      {"/api/v1/label//values", {}},
      {"/api/v1/label/values", {}},
      {"/api/v1/query/", {}},
      {"/api/v1/Query", {}},
      {"/api/v1/rules", {}},
      {"/federate", {}},
      {"", {}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.path);
    platform::Values params = EveryName();
    const Strings before = NamesOf(params);
    std::string dropped = DropUnlisted(AllowedParamsFor(c.path), params);
    EXPECT_EQ(NamesOf(params), c.kept);
    for (const auto& [name, values] : params) {
      EXPECT_EQ(values, Strings{"value-of-" + name});  // the values are untouched
    }
    // The report is every other name but the service's own switch, in order, and no value.
    std::string want;
    for (const std::string& name : before) {
      if (name == "all_projects" || std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end())
        continue;
      if (!want.empty()) want += ',';
      want += name;
    }
    EXPECT_EQ(dropped, want);
    EXPECT_EQ(dropped.find("value-of-"), std::string::npos);
  }
}

TEST(DropUnlisted, NothingToDropReportsNothing) {
  platform::Values params = {{"query", {"up", "down"}}, {"time", {"1"}}};
  EXPECT_EQ(DropUnlisted(AllowedParamsFor("/api/v1/query"), params), "");
  EXPECT_EQ(params, (platform::Values{{"query", {"up", "down"}}, {"time", {"1"}}}));
  // The service's own switch is dropped without being reported.
  params["all_projects"] = {"1"};
  EXPECT_EQ(DropUnlisted(AllowedParamsFor("/api/v1/query"), params), "");
  EXPECT_EQ(params.count("all_projects"), 0u);
  // Multiple values of a dropped name are one name in the report.
  params["trace"] = {"1", "2"};
  params["nocache"] = {""};
  EXPECT_EQ(DropUnlisted(AllowedParamsFor("/api/v1/query"), params), "nocache,trace");
  EXPECT_EQ(NamesOf(params), (Strings{"query", "time"}));
}

TEST(DropUnlisted, ManyNamesAreReportedWithinTheLimitAndCountedBeyond) {
  platform::Values params = {{"query", {"up"}}};
  for (int i = 0; i < 100000; ++i) params["n" + std::to_string(i)] = {"v"};
  std::string dropped = DropUnlisted(AllowedParamsFor("/api/v1/query"), params);
  EXPECT_EQ(NamesOf(params), Strings{"query"});
  ASSERT_LE(dropped.size(), kDroppedReportLimit + 16);
  // The first names in byte order, then how many more there were.
  EXPECT_TRUE(dropped.starts_with("n0,n1,n10,n100,n1000,n10000,n10001,")) << dropped;
  size_t named = std::count(dropped.begin(), dropped.end(), ',');
  EXPECT_TRUE(dropped.ends_with(",(" + std::to_string(100000 - named) + " more)")) << dropped;
}

}  // namespace
}  // namespace scopegate
