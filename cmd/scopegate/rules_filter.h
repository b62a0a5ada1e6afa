// Confining Prometheus's rule list to one project.
//
// The rules are the operator's, shared by every project; what one project may
// see of them is decided per rule, within each group:
//   - an alerting rule is listed when its own labels carry project_id="P", with
//     all its alerts (which then all carry it too: a rule's labels override the
//     series'); otherwise, when it has active alerts of P (alerts_filter.h), it
//     is listed with those alerts only, and its state is that of the alerts
//     kept (firing over pending over inactive), so that no other project's
//     alert shows through it;
//   - a recording rule is listed when its own labels carry project_id="P";
//   - a group left without rules is dropped.
// A listed rule is otherwise shown as Prometheus answered it: its name, its
// expression as the operator wrote it, its annotations and evaluation figures.
//
// Pure functions over answer texts; safe from any thread.

#ifndef SCOPEGATE_CMD_SCOPEGATE_RULES_FILTER_H_
#define SCOPEGATE_CMD_SCOPEGATE_RULES_FILTER_H_

#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace scopegate {

// Keeps, of the rules answer `answer` (Prometheus's success document
// {"status":"success","data":{"groups":[{"name":..,"file":..,"rules":[..],..}]}}),
// what project `project_id` may see, as above. Every other member of the
// document, of data and of a kept group or rule is kept. A group or rule that is
// not a JSON object, or a rule of neither type, is left out. An answer that is
// not such a document is a kInvalid failure saying why.
platform::Result<std::string> FilterRules(std::string_view answer, std::string_view project_id);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_RULES_FILTER_H_
