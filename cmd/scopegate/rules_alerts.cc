/*
 * Runs the alerts and rules operations through one shared helper; they differ only in the filter
 * function they pass. The project ID picks the path: empty streams the upstream answer, anything
 * else buffers it, filters it and answers with the filtered text. A filter failure becomes a
 * failure answer made by the forwarder.
 */
#include "cmd/scopegate/rules_alerts.h"

#include <utility>

#include "cmd/scopegate/alerts_filter.h"
#include "cmd/scopegate/forwarded_params.h"
#include "cmd/scopegate/forwarder.h"
#include "cmd/scopegate/rules_filter.h"
#include "cmd/scopegate/service.h"

namespace scopegate {

namespace {

using Filter = platform::Result<std::string> (*)(std::string_view, std::string_view);

// Forwards `params` to the request's own path; for a confined caller reads the
// answer whole and passes it through `filter`.
boost::asio::awaitable<apiFuncResult> ForwardFiltered(Scopegate& s, ApiRequest& request,
                                                      const std::string& project_id,
                                                      platform::Values params, Filter filter) {
  // An empty ID is the all-projects scope: `filter` is never called, so the answer need not be
  // held whole.
  if (project_id.empty()) {
    co_return co_await s.forwarder().Forward(request, request.context().path(), std::move(params),
                                             ForwardMode::kStream);
  }
  apiFuncResult answer = co_await s.forwarder().Forward(request, request.context().path(),
                                                        std::move(params), ForwardMode::kBuffered);
  // Only an error-free 200 reaches the filter; a 422, for example, returns here with its own
  // status and body.
  if (answer.err || answer.status != 200) co_return answer;
  platform::Result<std::string> filtered = filter(answer.data, project_id);
  // Only the filter's message goes on; the unfiltered body is dropped, so a confined caller never
  // receives it.
  if (!filtered) co_return s.forwarder().Unanswered(filtered.error().message());
  co_return apiFuncResult{std::move(*filtered), 200, std::nullopt};
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Alerts(Scopegate& s, ApiRequest& request,
                                             const std::string& project_id) {
  co_return co_await ForwardFiltered(s, request, project_id, ForwardedParams(request, *s.logger),
                                     FilterAlerts);
}

boost::asio::awaitable<apiFuncResult> Rules(Scopegate& s, ApiRequest& request,
                                            const std::string& project_id) {
  co_return co_await ForwardFiltered(s, request, project_id, ForwardedParams(request, *s.logger),
                                     FilterRules);
}

}  // namespace scopegate
