// The parameters a data-source operation starts from before it scopes them.
//
// Every operation forwards the request's form as the caller sent it, merged:
// the values of a url-encoded POST body first, then the URL's, name by name;
// the fields of a multipart body choose nothing that is forwarded, so with one
// only the URL's parameters count. `all_projects` is the service's own switch
// and never reaches Prometheus. The scoping of the parameters that select
// series (`query`, `match[]`) is done afterwards, by scoped_params.h.
//
// Pure functions of one request; call them on the request's own coroutine.

#ifndef SCOPEGATE_CMD_SCOPEGATE_FORWARDED_PARAMS_H_
#define SCOPEGATE_CMD_SCOPEGATE_FORWARDED_PARAMS_H_

#include "cmd/scopegate/api.h"
#include "platform/codec/url.h"

namespace scopegate {

// The merged form of `request` (read once, by ApiRequest) without `all_projects`; the
// form is handed over, not copied (ApiRequest makes it again if asked).
platform::Values ForwardedParams(ApiRequest& request);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_FORWARDED_PARAMS_H_
