// The query operation: /api/v1/query and /api/v1/query_range.

#include "cmd/scopegate/adjust.h"
#include "cmd/scopegate/forwarded_params.h"
#include "cmd/scopegate/service.h"

namespace scopegate {

boost::asio::awaitable<apiFuncResult> Scopegate::query(Call& call, const std::string& projectId) {
  AdjustResult adjusted = ExpressionAdjuster(projectId).Adjust(call.FormValue("query"));
  if (!adjusted.ok) co_return apiFuncResult{"", 0, Error{500, std::move(adjusted.error)}};
  // The one scoped expression replaces every caller-given query.
  platform::Values params = ForwardedParams(call);
  params["query"] = {std::move(adjusted.text)};
  co_return co_await forward(call, call.context().path(), std::move(params));
}

}  // namespace scopegate
