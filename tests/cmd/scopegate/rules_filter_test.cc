// Confining the rule list to one project.

#include "cmd/scopegate/rules_filter.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace scopegate {
namespace {

namespace json = boost::json;

// Group "mixed": an alerting rule of p1 by its own labels, one shared rule
// with alerts of p1 (pending) and p2 (firing), a recording rule of p2, a
// recording rule of no project whose expression names p1, and an alerting rule
// of no project without alerts. Group "p2-only": an alerting rule of p2 by its
// labels, whose alerts carry p2. Group "none": a rule of no project firing for
// no project. Group "odd": entries that are not rules.
constexpr const char* kRules = R"json({"status":"success","data":{"groups":[
 {"name":"mixed","file":"/r.yml","interval":1,"rules":[
  {"type":"alerting","name":"OwnP1","query":"up == 0","state":"inactive",
   "labels":{"project_id":"p1","severity":"page"},"alerts":[]},
  {"type":"alerting","name":"Shared","query":"rate(requests_total[5m]) > 15","state":"firing",
   "labels":{"severity":"ticket"},"annotations":{"summary":"high"},"health":"ok","alerts":[
    {"labels":{"alertname":"Shared","project_id":"p1"},"state":"pending"},
    {"labels":{"alertname":"Shared","project_id":"p2"},"state":"firing"}]},
  {"type":"recording","name":"p2:rate","query":"rate(requests_total{project_id=\"p2\"}[5m])",
   "labels":{"project_id":"p2"}},
  {"type":"recording","name":"all:rate","query":"sum(rate(requests_total{project_id=\"p1\"}[5m]))"},
  {"type":"alerting","name":"Quiet","query":"absent(up)","state":"inactive","alerts":[]}]},
 {"name":"p2-only","file":"/r.yml","rules":[
  {"type":"alerting","name":"OwnP2","query":"up","state":"firing","labels":{"project_id":"p2"},
   "alerts":[{"labels":{"alertname":"OwnP2","project_id":"p2"},"state":"firing"}]}]},
 {"name":"none","file":"/other.yml","rules":[
  {"type":"alerting","name":"NodeUp","query":"up{job=\"node\"}","state":"firing",
   "alerts":[{"labels":{"alertname":"NodeUp","job":"node"},"state":"firing"}]}]},
 {"name":"odd","file":"/r.yml","rules":[
  "OwnP1",
  {"type":"unknown","name":"Odd","labels":{"project_id":"p1"}},
  {"name":"NoType","labels":{"project_id":"p1"}},
  {"type":"alerting","name":"BadAlerts","alerts":{"labels":{"project_id":"p1"}}}]},
 "not a group",
 {"name":"no-rules","file":"/r.yml"}
]},"warnings":["w"]})json";

json::value Filtered(std::string_view project) {
  platform::Result<std::string> filtered = FilterRules(kRules, project);
  EXPECT_TRUE(filtered) << filtered.error().message();
  if (!filtered) return nullptr;
  json::value doc = json::parse(*filtered);
  EXPECT_EQ(doc.at("status"), "success");
  EXPECT_EQ(doc.at("warnings"), json::parse(R"(["w"])"));
  return doc;
}

// "group/rule" of every rule listed, with the project_id of each of its alerts.
std::vector<std::string> Listed(const json::value& doc) {
  std::vector<std::string> listed;
  for (const json::value& g : doc.at("data").at("groups").as_array()) {
    for (const json::value& r : g.at("rules").as_array()) {
      std::string entry =
          std::string(g.at("name").as_string()) + "/" + std::string(r.at("name").as_string());
      if (const json::value* alerts = r.as_object().if_contains("alerts")) {
        for (const json::value& a : alerts->as_array()) {
          entry += " " + std::string(a.at("labels").at("project_id").as_string());
        }
      }
      listed.push_back(std::move(entry));
    }
  }
  return listed;
}

TEST(FilterRules, ListsTheRulesOfTheProjectAndTheirAlertsOnly) {
  struct Case {
    const char* project;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"p1", {"mixed/OwnP1", "mixed/Shared p1"}},
      {"p2", {"mixed/Shared p2", "mixed/p2:rate", "p2-only/OwnP2 p2"}},
      {"p3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    EXPECT_EQ(Listed(Filtered(c.project)), c.listed);
  }
}

TEST(FilterRules, AListedRuleIsShownAsItCameButForTheAlertsOfOthers) {
  json::value p1 = Filtered("p1");
  const json::object& group = p1.at("data").at("groups").at(0).as_object();
  // The group's own members are kept.
  EXPECT_EQ(group.at("file"), "/r.yml");
  EXPECT_EQ(group.at("interval"), 1);
  const json::object& shared = group.at("rules").at(1).as_object();
  EXPECT_EQ(shared.at("query"), "rate(requests_total[5m]) > 15");
  EXPECT_EQ(shared.at("annotations"), json::parse(R"({"summary":"high"})"));
  EXPECT_EQ(shared.at("health"), "ok");
  // p2's firing alert is not seen through the rule's state: p1's own is pending.
  EXPECT_EQ(shared.at("state"), "pending");
  EXPECT_EQ(Filtered("p2").at("data").at("groups").at(0).at("rules").at(0).at("state"), "firing");
  // A rule of the project by its own labels is listed exactly as it came.
  EXPECT_EQ(group.at("rules").at(0),
            json::parse(kRules).at("data").at("groups").at(0).at("rules").at(0));
}

TEST(FilterRules, RefusesWhatIsNotASuccessDocumentWithGroups) {
  for (const char* answer : {
           "",
           "nul",
           R"({"status":"error","errorType":"bad_data","error":"x"})",
           R"({"status":"success","data":{}})",
           R"({"status":"success","data":{"groups":{}}})",
           R"({"status":"success"})",
       }) {
    SCOPED_TRACE(answer);
    platform::Result<std::string> filtered = FilterRules(answer, "p1");
    ASSERT_FALSE(filtered);
    EXPECT_TRUE(filtered.error().IsInvalid());
    EXPECT_NE(filtered.error().message().find("rules answer"), std::string::npos);
  }
}

}  // namespace
}  // namespace scopegate
