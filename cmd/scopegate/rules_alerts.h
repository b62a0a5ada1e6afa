// The rule and alert routes: what Grafana's Prometheus data source calls when it
// starts (recording-rule expansion, the list of Prometheus-managed alert rules)
// and what the Prometheus UI's alerts page calls.
//
//   GET /api/v1/alerts  the active alerts of the caller's project
//                       (alerts_filter.h); no parameter is forwarded
//   GET /api/v1/rules   the rules and alerts of the caller's project
//                       (rules_filter.h); type, rule_name[], rule_group[] and
//                       file[] are forwarded (allowed_params.h), as sent
//
// Each operation is an apiFunc: the service's adapter has authenticated the
// caller before it runs. For a confined caller Prometheus's answer is read whole
// (ForwardMode::kBuffered, within kForwardBufferLimit) and filtered; an answer
// other than 200 is relayed as it came, and a 200 answer that is not the
// document expected is a 500 failure, logged. With the all-projects scope the
// answer is relayed unfiltered, streamed like any other.
//
// The operations keep nothing between requests and run on the request's own
// coroutine.

#ifndef SCOPEGATE_CMD_SCOPEGATE_RULES_ALERTS_H_
#define SCOPEGATE_CMD_SCOPEGATE_RULES_ALERTS_H_

#include <array>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/scopegate/api.h"

namespace scopegate {

boost::asio::awaitable<apiFuncResult> Alerts(Scopegate& s, ApiRequest& request,
                                             const std::string& project_id);
boost::asio::awaitable<apiFuncResult> Rules(Scopegate& s, ApiRequest& request,
                                            const std::string& project_id);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_RULES_ALERTS_H_
