/*
 * Narrows an alerts answer by editing its parsed JSON. ReadSuccessList parses the text into the
 * caller's document and returns a pointer to the list inside it; FilterAlerts replaces that list
 * with the elements AlertsOfProject copied out, then serializes the whole document.
 */
#include "cmd/scopegate/alerts_filter.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace scopegate {

namespace json = boost::json;

bool CarriesProject(const json::value& holder, std::string_view project_id) {
  // A missing member or one of another type turns into null and is passed down, so a malformed
  // holder simply does not match. A number never matches either: 42 is not "42".
  const json::object* o = holder.if_object();
  const json::value* labels = o ? o->if_contains("labels") : nullptr;
  const json::object* set = labels ? labels->if_object() : nullptr;
  const json::value* project = set ? set->if_contains("project_id") : nullptr;
  return project != nullptr && project->is_string() && project->get_string() == project_id;
}

json::array AlertsOfProject(const json::array& alerts, std::string_view project_id) {
  json::array kept;
  for (const json::value& alert : alerts) {
    if (CarriesProject(alert, project_id)) kept.push_back(alert);
  }
  return kept;
}

platform::Result<boost::json::array*> ReadSuccessList(std::string_view answer,
                                                      std::string_view what,
                                                      std::string_view member, json::value* doc) {
  auto invalid = [what](std::string why) {
    return platform::Fail(platform::Failure::Kind::kInvalid,
                          std::string(what) + " answer: " + std::move(why));
  };
  boost::system::error_code ec;
  *doc = json::parse(answer, ec);
  if (ec) return invalid(ec.message());
  json::object* o = doc->if_object();
  const json::value* status = o ? o->if_contains("status") : nullptr;
  json::value* data = o ? o->if_contains("data") : nullptr;
  json::object* members = data ? data->if_object() : nullptr;
  json::value* list = members ? members->if_contains(member) : nullptr;
  // An empty list passes, while a status of "error" fails even with a list present.
  if (status == nullptr || *status != "success" || list == nullptr || !list->is_array()) {
    return invalid("not a success document with a list of " + std::string(member));
  }
  return &list->get_array();
}

platform::Result<std::string> FilterAlerts(std::string_view answer, std::string_view project_id) {
  json::value doc;
  // The pointer leads into `doc`, so assigning through it changes what is serialized below. The
  // filtered copy is complete before it replaces the array it was read from.
  platform::Result<json::array*> alerts = ReadSuccessList(answer, "alerts", "alerts", &doc);
  if (!alerts) return alerts.error();
  **alerts = AlertsOfProject(**alerts, project_id);
  return json::serialize(doc);
}

}  // namespace scopegate
