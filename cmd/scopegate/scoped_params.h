// Scoping the parameters that select series: `query` and `match[]`.
//
// A confined caller's forwarded request must not be able to select a series of
// another project, whichever data-source route it calls. `query` is scoped by
// ExpressionAdjuster like any query. Each `match[]` must be a series selector
// (one vector selector, without offset, as Prometheus requires) and gets the
// same scoping rule a selector inside a query gets (adjustPayload): it only
// adds project_id="P", so `{project_id=~".+"}` selects P's series and
// `up{project_id!="P"}` nothing, exactly as a store holding only P's series
// would answer. The scoped values replace every value the caller gave, so no
// unscoped selector travels beside them. The regular expressions of all of
// a request's values are checked within one budget (querylang/regex_budget.h).
//
// What the caller wrote wrong is a BadData: Prometheus's own answer for a
// parameter it cannot parse (status 400, errorType bad_data), never a failure
// of the service.
//
// Pure functions; the parameter maps belong to the calling request.

#ifndef SCOPEGATE_CMD_SCOPEGATE_SCOPED_PARAMS_H_
#define SCOPEGATE_CMD_SCOPEGATE_SCOPED_PARAMS_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/codec/url.h"

namespace scopegate {

// A parameter the caller got wrong: the error text, naming the parameter and
// giving the parser's reason with its position.
struct BadData {
  std::string error;
  // A bound of the service was reached (the printed size, the regular
  // expressions' budget) rather than a fault the caller wrote: logged as an
  // error, like the forwarded target's own refusal.
  bool limit = false;
};

// Sets `params["query"]` to the one value `query` scoped to `scope` (empty:
// all projects), replacing every value it had. A query that does not parse
// (also the empty one) leaves `params` alone and yields its BadData; so does
// one over a bound (its regular expressions' budget, or a printed text longer
// than the forwarded target may be: "forwarded request target of at least N
// bytes exceeds the upstream's limit of M bytes"), told by the parse before
// anything is printed.
std::optional<BadData> ScopeQueryParam(std::string_view query, std::string_view scope,
                                       platform::Values& params);

// What to forward when the caller gave no `match[]`.
enum class NoMatchers {
  kForwardNone,    // nothing: Prometheus decides (series refuses, labels means all)
  kSelectProject,  // one `{project_id="<scope>"}`, unless the scope is all projects
};

// Scopes every `params["match[]"]` value to `scope`, in order. A value that
// does not parse, or is not a vector selector without offset, leaves `params`
// alone and yields its BadData.
std::optional<BadData> ScopeMatchParams(const std::string& scope, NoMatchers none,
                                        platform::Values& params);

// The selector of every series of `scope`: `{project_id="<scope>"}`, the
// scope quoted as PromQL quotes it. REQUIRES: !scope.empty().
std::string ProjectSelector(const std::string& scope);

// The JSON body Prometheus answers a bad parameter with:
// {"status":"error","errorType":"bad_data","error":"<error>"}.
std::string BadDataBody(std::string_view error);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_SCOPED_PARAMS_H_
