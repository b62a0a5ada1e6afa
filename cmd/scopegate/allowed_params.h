// Which parameters each upstream route is sent: an allow-list per route.
//
// The service forwards to an upstream only the parameters Prometheus's HTTP
// API documents for the route (as of Prometheus 3.x); every other name the
// caller sent is dropped, whatever it means to the engine behind the service.
// An engine that speaks the Prometheus API may read more parameters than
// Prometheus does (VictoriaMetrics reads `match` beside `match[]`, `trace`,
// `extra_label`, `extra_filters[]`, `nocache`), and any one of them could widen
// what a confined caller selects or tell it about other projects' series: a
// parameter that is never forwarded cannot be read upstream.
//
//   /api/v1/query                query, time, timeout, limit, lookback_delta, stats
//   /api/v1/query_range          query, start, end, step, timeout, limit,
//                                lookback_delta, stats
//   /api/v1/query_exemplars      query, start, end
//   /api/v1/series               match[], start, end, limit
//   /api/v1/labels               match[], start, end, limit
//   /api/v1/label/<name>/values  match[], start, end, limit
//   /api/v1/metadata             limit, limit_per_metric, metric
//   /api/v1/status/buildinfo     none
//   /api/v1/rules                type, rule_name[], rule_group[], file[]
//   /api/v1/alerts               none
//   any other path               none
//
// `all_projects` is on no list: it is the service's own switch.
//
// Pure functions over constant tables; safe from any thread.

#ifndef SCOPEGATE_CMD_SCOPEGATE_ALLOWED_PARAMS_H_
#define SCOPEGATE_CMD_SCOPEGATE_ALLOWED_PARAMS_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/codec/url.h"

namespace scopegate {

// The names a route may forward, in byte order. Refers to static storage.
using AllowedParams = std::span<const std::string_view>;

// The allow-list of the upstream route at `path` (a decoded path such as
// "/api/v1/series"; the label values route with any label name). Empty for a
// path not listed above.
AllowedParams AllowedParamsFor(std::string_view path);

// The longest list of names DropUnlisted reports, before its count of the rest.
inline constexpr size_t kDroppedReportLimit = 1024;

// Erases from `params` every name not in `allowed`. Returns the names erased
// other than `all_projects`, in byte order, joined by ","; empty when there
// were none. Names that would take the list beyond kDroppedReportLimit bytes
// are counted instead, as a last item "(<n> more)", so the report stays short
// whatever the caller sent. Values are never part of the result.
std::string DropUnlisted(AllowedParams allowed, platform::Values& params);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_ALLOWED_PARAMS_H_
