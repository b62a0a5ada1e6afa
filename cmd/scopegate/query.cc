// The query operation: /api/v1/query, /api/v1/query_range and
// /api/v1/query_exemplars, which differ only in the path forwarded to.

#include "cmd/scopegate/datasource.h"
#include "cmd/scopegate/forward.h"
#include "cmd/scopegate/forwarded_params.h"
#include "cmd/scopegate/scoped_params.h"
#include "cmd/scopegate/service.h"

namespace scopegate {

namespace {

// The awaitable of an outcome known at once.
boost::asio::awaitable<apiFuncResult> Ready(apiFuncResult result) { co_return result; }

}  // namespace

// Not a coroutine itself: the forward's coroutine is the operation's, with no frame of this
// function's around it.
boost::asio::awaitable<apiFuncResult> Scopegate::query(Call& call, const std::string& project_id) {
  // The one scoped expression replaces every caller-given query.
  // The form's query (a multipart body's field, too), kept before the form is handed over.
  const std::string query(call.FormValue("query"));
  platform::Values params = ForwardedParams(call, *logger);
  if (auto bad = ScopeQueryParam(query, project_id, params)) {
    return Ready(RefuseBadData(*this, *bad));
  }
  return Forward(*this, call, call.context().path(), std::move(params), ForwardMode::kStream);
}

}  // namespace scopegate
