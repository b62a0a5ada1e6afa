#include "cmd/scopegate/rules_filter.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cmd/scopegate/alerts_filter.h"

namespace scopegate {

namespace json = boost::json;

namespace {

// The rule state that the alerts `alerts` give it, as Prometheus computes it:
// the most advanced state of any of them.
std::string_view StateOf(const json::array& alerts) {
  std::string_view state = "inactive";
  for (const json::value& alert : alerts) {
    const json::value* s = alert.as_object().if_contains("state");
    if (s == nullptr || !s->is_string()) continue;
    if (s->get_string() == "firing") return "firing";
    if (s->get_string() == "pending") state = "pending";
  }
  return state;
}

// The rule `rule` as project `project_id` may see it, or null when it may not.
json::value ConfinedRule(json::value& rule, std::string_view project_id) {
  json::object* r = rule.if_object();
  if (r == nullptr) return nullptr;
  const json::value* type = r->if_contains("type");
  if (type == nullptr || !type->is_string()) return nullptr;
  const bool own = CarriesProject(rule, project_id);
  if (type->get_string() != "alerting" && type->get_string() != "recording") return nullptr;
  if (own) return std::move(rule);
  if (type->get_string() == "recording") return nullptr;
  json::value* alerts = r->if_contains("alerts");
  if (alerts == nullptr || !alerts->is_array()) return nullptr;
  json::array kept = AlertsOfProject(alerts->get_array(), project_id);
  if (kept.empty()) return nullptr;
  // Set through its own pointer: object::operator[] may grow the table and move `alerts`.
  if (json::value* state = r->if_contains("state")) *state = StateOf(kept);
  *alerts = std::move(kept);
  return std::move(rule);
}

}  // namespace

platform::Result<std::string> FilterRules(std::string_view answer, std::string_view project_id) {
  json::value doc;
  platform::Result<json::array*> groups = ReadSuccessList(answer, "rules", "groups", &doc);
  if (!groups) return groups.error();
  json::array kept_groups;
  for (json::value& group : **groups) {
    json::object* g = group.if_object();
    json::value* rules = g ? g->if_contains("rules") : nullptr;
    if (rules == nullptr || !rules->is_array()) continue;
    json::array kept_rules;
    for (json::value& rule : rules->get_array()) {
      json::value confined = ConfinedRule(rule, project_id);
      if (!confined.is_null()) kept_rules.push_back(std::move(confined));
    }
    if (kept_rules.empty()) continue;
    *rules = std::move(kept_rules);
    kept_groups.push_back(std::move(group));
  }
  **groups = std::move(kept_groups);
  return json::serialize(doc);
}

}  // namespace scopegate
