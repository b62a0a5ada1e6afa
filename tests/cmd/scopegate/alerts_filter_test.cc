// Confining the active alerts to one project.

#include "cmd/scopegate/alerts_filter.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace scopegate {
namespace {

namespace json = boost::json;

// Alerts of p1, of p2, of no project, one whose project_id is not a string, one
// whose project merely starts like p1's, one with labels that are no object, and
// an entry that is no alert.
constexpr const char* kAlerts = R"({"status":"success","data":{"alerts":[
  {"labels":{"alertname":"A","project_id":"p1"},"state":"firing","value":"1e+00"},
  {"labels":{"alertname":"A","project_id":"p2"},"state":"firing","value":"2e+00"},
  {"labels":{"alertname":"B"},"state":"pending"},
  {"labels":{"alertname":"C","project_id":1},"state":"firing"},
  {"labels":{"alertname":"D","project_id":"p10"},"state":"firing"},
  {"labels":"project_id=\"p1\"","state":"firing"},
  "p1"
]},"warnings":["w"]})";

// The alertname of each alert kept for `project`, checking each carries it.
std::vector<std::string> AlertNames(std::string_view project) {
  platform::Result<std::string> filtered = FilterAlerts(kAlerts, project);
  EXPECT_TRUE(filtered) << filtered.error().message();
  if (!filtered) return {};
  json::value doc = json::parse(*filtered);
  EXPECT_EQ(doc.at("status"), "success");
  EXPECT_EQ(doc.at("warnings"), json::parse(R"(["w"])"));
  std::vector<std::string> names;
  for (const json::value& a : doc.at("data").at("alerts").as_array()) {
    names.emplace_back(a.at("labels").at("alertname").as_string());
    EXPECT_EQ(a.at("labels").at("project_id").as_string(), project);
  }
  return names;
}

TEST(FilterAlerts, KeepsTheAlertsOfTheProjectAsTheyCame) {
  struct Case {
    const char* project;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"p1", {"A"}}, {"p2", {"A"}}, {"p10", {"D"}},
      {"p3", {}},    {"", {}},  // an alert without project_id belongs to no project, not to the
                                // empty one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    EXPECT_EQ(AlertNames(c.project), c.kept);
  }
  // The alert kept is the one of the project, with every member it had.
  json::value p2 = json::parse(*FilterAlerts(kAlerts, "p2"));
  EXPECT_EQ(p2.at("data").at("alerts"),
            json::parse(R"([{"labels":{"alertname":"A","project_id":"p2"},)"
                        R"("state":"firing","value":"2e+00"}])"));
}

TEST(FilterAlerts, RefusesWhatIsNotASuccessDocumentWithAlerts) {
  for (const char* answer : {
           "",
           "{",
           "[]",
           R"({"status":"error","errorType":"internal","error":"x"})",
           R"({"status":"success","data":[]})",
           R"({"status":"success","data":{"alerts":{}}})",
           R"({"data":{"alerts":[]}})",
       }) {
    SCOPED_TRACE(answer);
    platform::Result<std::string> filtered = FilterAlerts(answer, "p1");
    ASSERT_FALSE(filtered);
    EXPECT_TRUE(filtered.error().IsInvalid());
    EXPECT_NE(filtered.error().message().find("alerts answer"), std::string::npos);
  }
}

}  // namespace
}  // namespace scopegate
