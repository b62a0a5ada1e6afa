#include "cmd/scopegate/rules_alerts.h"

#include <span>
#include <utility>

#include "cmd/scopegate/alerts_filter.h"
#include "cmd/scopegate/forward.h"
#include "cmd/scopegate/forwarded_params.h"
#include "cmd/scopegate/rules_filter.h"
#include "cmd/scopegate/service.h"

namespace scopegate {

namespace http = boost::beast::http;
using platform::LogValue;

namespace {

// The caller's parameters named in `allowed`, as sent; nothing else.
platform::Values AllowedParams(Call& call, std::span<const std::string_view> allowed) {
  platform::Values all = ForwardedParams(call);
  platform::Values kept;
  for (std::string_view name : allowed) {
    auto it = all.find(name);
    if (it != all.end()) kept.insert(all.extract(it));
  }
  return kept;
}

using Filter = platform::Result<std::string> (*)(std::string_view, std::string_view);

// Forwards `params` to the request's own path; for a confined caller reads the
// answer whole and passes it through `filter`.
boost::asio::awaitable<apiFuncResult> ForwardFiltered(Scopegate& s, Call& call,
                                                      const std::string& project_id,
                                                      platform::Values params, Filter filter) {
  if (project_id.empty()) {
    co_return co_await Forward(s, call, call.context().path(), std::move(params),
                               ForwardMode::kStream);
  }
  apiFuncResult answer =
      co_await Forward(s, call, call.context().path(), std::move(params), ForwardMode::kBuffered);
  if (answer.err || answer.status != 200) co_return answer;
  platform::Result<std::string> filtered = filter(answer.data, project_id);
  if (!filtered) {
    std::string cause = filtered.error().message();
    s.logger->Error({{"err", LogValue::Error(cause)}});
    co_return apiFuncResult{"", 0, Error{500, std::move(cause)}};
  }
  co_return apiFuncResult{std::move(*filtered), 200, std::nullopt};
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Alerts(Scopegate& s, Call& call,
                                             const std::string& project_id) {
  co_return co_await ForwardFiltered(s, call, project_id, platform::Values(), FilterAlerts);
}

boost::asio::awaitable<apiFuncResult> Rules(Scopegate& s, Call& call,
                                            const std::string& project_id) {
  co_return co_await ForwardFiltered(s, call, project_id, AllowedParams(call, kRulesParams),
                                     FilterRules);
}

void RulesAlertsRoutes(Scopegate& s, platform::Router& router) {
  router.Handle(http::verb::get, "/api/v1/alerts", s.apiHandler(Alerts));
  router.Handle(http::verb::get, "/api/v1/rules", s.apiHandler(Rules));
}

}  // namespace scopegate
