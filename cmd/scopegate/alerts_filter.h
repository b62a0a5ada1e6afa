// Confining Prometheus's active alerts to one project.
//
// An alert belongs to project P when its labels carry project_id="P": the label
// comes from the series the rule's expression selected, or from the rule's own
// labels, which override the series'. An alert without that label belongs to no
// project and is shown to no confined caller.
//
// Pure functions over answer texts and JSON values; safe from any thread.

#ifndef SCOPEGATE_CMD_SCOPEGATE_ALERTS_FILTER_H_
#define SCOPEGATE_CMD_SCOPEGATE_ALERTS_FILTER_H_

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/result/result.h"

namespace scopegate {

// True when `holder` (an alert or a rule, a JSON object) has a "labels" object
// whose project_id is the string `project_id`.
bool CarriesProject(const boost::json::value& holder, std::string_view project_id);

// The alerts of `alerts` (a JSON array of alert objects) that carry
// `project_id`, in their order. Anything in it that is not such an object is
// left out.
boost::json::array AlertsOfProject(const boost::json::array& alerts, std::string_view project_id);

// Reads `answer` into *doc and returns data.<member> inside it, when the answer is a
// Prometheus success document {"status":"success","data":{"<member>":[...]}}; otherwise a
// kInvalid failure "<what> answer: <why>". The array stays valid while *doc lives.
platform::Result<boost::json::array*> ReadSuccessList(std::string_view answer,
                                                      std::string_view what,
                                                      std::string_view member,
                                                      boost::json::value* doc);

// Keeps, of the alerts answer `answer` (Prometheus's success document
// {"status":"success","data":{"alerts":[...]}}), the alerts of `project_id`.
// Every other member of the document (warnings, other members of data) is kept.
// An answer that is not such a document is a kInvalid failure saying why.
platform::Result<std::string> FilterAlerts(std::string_view answer, std::string_view project_id);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_ALERTS_FILTER_H_
