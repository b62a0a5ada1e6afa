// The data-source routes: what Grafana's Prometheus data source and the
// Prometheus client libraries call beside the query routes.
//
// Each operation is an apiFunc: the service's adapter has authenticated the
// caller (credentials, cache, coalescing and the all_projects rule, exactly as
// for queries) before it runs. Each forwards the caller's merged form
// (ForwardedParams) with its series-selecting parameters scoped
// (scoped_params.h) to the same Prometheus through the service's Forwarder
// (forwarder.h), and relays Prometheus's status and body:
//
//   /api/v1/series               every match[] scoped; none: Prometheus's 400
//   /api/v1/labels               every match[] scoped; none: {project_id="P"}
//   /api/v1/label/<name>/values  as /labels; <name> forwarded as received
//   /api/v1/query_exemplars      query scoped (the query operation)
//   /api/v1/metadata             answer filtered to the project's metric names
//   /api/v1/status/buildinfo     relayed as it is
//
// With the all-projects scope nothing is added or filtered; selectors are
// forwarded as written, as in queries. The rules and alerts are served by
// rules_alerts.h. Routes whose answers cannot be confined (targets, the other
// status pages, admin and write APIs, federation) are not served at all.
//
// The routes are in the one route table (routes.cc). The operations keep
// nothing between requests and run on the request's own coroutine; the service
// object they use is safe for concurrent use.

#ifndef SCOPEGATE_CMD_SCOPEGATE_DATASOURCE_H_
#define SCOPEGATE_CMD_SCOPEGATE_DATASOURCE_H_

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cmd/scopegate/api.h"

namespace scopegate {

boost::asio::awaitable<apiFuncResult> Series(Scopegate& s, ApiRequest& request,
                                             const std::string& project_id);
boost::asio::awaitable<apiFuncResult> Labels(Scopegate& s, ApiRequest& request,
                                             const std::string& project_id);
boost::asio::awaitable<apiFuncResult> LabelValues(Scopegate& s, ApiRequest& request,
                                                  const std::string& project_id);
boost::asio::awaitable<apiFuncResult> Metadata(Scopegate& s, ApiRequest& request,
                                               const std::string& project_id);
boost::asio::awaitable<apiFuncResult> BuildInfo(Scopegate& s, ApiRequest& request,
                                                const std::string& project_id);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_DATASOURCE_H_
